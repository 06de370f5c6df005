#include "app/SigtermWatcher.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <wx/debug.h>
#include <wx/log.h>

namespace {
// Written before the handler is installed and never changed afterwards.
std::atomic<int> sigtermWriteFd{-1};
constexpr char kSignalByte = 'T';
constexpr char kStopByte = 'Q';
} // namespace

SigtermWatcher& SigtermWatcher::instance()
{
    static SigtermWatcher watcher;
    return watcher;
}

void SigtermWatcher::handleSigterm(int)
{
    int saved = errno;
    int fd = sigtermWriteFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        ssize_t r = ::write(fd, &kSignalByte, 1);
        (void)r;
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
        sigtermWriteFd.store(fds[1]);
    }
    struct sigaction sa = {};
    sa.sa_handler = &SigtermWatcher::handleSigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

void SigtermWatcher::start(std::function<void()> onSigterm)
{
    if (readFd_ < 0)
        return;
    wxCHECK_RET(!thread_.joinable(), "SIGTERM watcher started twice");
    callback_ = std::move(onSigterm);
    try {
        thread_ = std::thread(&SigtermWatcher::watcherThreadRoutine, this);
    } catch (const std::system_error& e) {
        wxLogError("SIGTERM does not stop the client: no thread to watch for it (%s)", e.what());
    }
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
        if (n <= 0 || c == kStopByte)
            return;
        if (callback_)
            callback_();
    }
}
