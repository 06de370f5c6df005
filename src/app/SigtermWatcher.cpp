/*
 * Carries signals to a callback through a pipe whose write end sits in a file-level atomic, where
 * the static handler can load it without an object. One table turns the signal number into a byte
 * on the way in and the byte into a name on the way out. install() has to come first: without its
 * pipe, start() returns at once and stop() finds no thread to join.
 */
#include "app/SigtermWatcher.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <wx/debug.h>
#include <wx/log.h>

namespace {
// Written before the handler is installed and never changed afterwards.
std::atomic<int> sigtermWriteFd{-1};
// Must differ from every byte in kSignals, or that signal would end the watcher.
constexpr char kStopByte = 'Q';

// The byte each signal writes, and the name the callback gets for it.
struct Signal {
    int number;
    char byte;
    const char* name;
};
constexpr Signal kSignals[] = {{SIGTERM, 'T', "SIGTERM"}, {SIGINT, 'I', "SIGINT"}, {SIGHUP, 'H', "SIGHUP"}};

bool installHandler(int signum)
{
    struct sigaction sa = {};
    sa.sa_handler = &SigtermWatcher::handleSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(signum, &sa, nullptr) == 0;
}
} // namespace

SigtermWatcher& SigtermWatcher::instance()
{
    static SigtermWatcher watcher;
    return watcher;
}

void SigtermWatcher::handleSignal(int signum)
{
    // write() may change errno, which the interrupted code may be about to check.
    int saved = errno;
    int fd = sigtermWriteFd.load(std::memory_order_relaxed);
    for (const Signal& s : kSignals) {
        if (s.number == signum && fd >= 0) {
            ssize_t r = ::write(fd, &s.byte, 1);
            (void)r;
        }
    }
    errno = saved;
}

bool SigtermWatcher::install()
{
    if (readFd_ < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        // A full pipe only drops further records; the handler never blocks.
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        readFd_ = fds[0];
        // Stored before SIGTERM is hooked; with -1 here the handler would drop the signal.
        sigtermWriteFd.store(fds[1]);
    }
    return installHandler(SIGTERM);
}

void SigtermWatcher::start(std::function<void(const char* signalName)> onSignal)
{
    if (readFd_ < 0)
        return;
    wxCHECK_RET(!thread_.joinable(), "SIGTERM watcher started twice");
    callback_ = std::move(onSignal);
    const ThreadStart started = thread_.start([this] { watcherThreadRoutine(); });
    if (!started) {
        wxLogError("SIGTERM does not stop the client: no thread to watch for it (%s)", started.refusal.c_str());
        return;
    }
    // Reached only with a watcher running, so after a refused thread these two keep their previous
    // handling.
    installHandler(SIGINT);
    installHandler(SIGHUP);
}

void SigtermWatcher::stop()
{
    if (!thread_.joinable())
        return;
    int fd = sigtermWriteFd.load();
    // The pipe is non-blocking; retry while it is momentarily full.
    while (::write(fd, &kStopByte, 1) < 0 && errno == EAGAIN)
        std::this_thread::yield();
    thread_.join();
}

void SigtermWatcher::watcherThreadRoutine()
{
    for (;;) {
        char c;
        ssize_t n = ::read(readFd_, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // The pipe keeps order: with 'T' then 'Q' queued, the SIGTERM callback runs before the
        // thread ends.
        if (n <= 0 || c == kStopByte)
            return;
        for (const Signal& s : kSignals) {
            if (s.byte == c && callback_)
                callback_(s.name);
        }
    }
}
