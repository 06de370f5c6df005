// Life cycle, the waits every thread shares, and the endpoints start puts in
// place; the pipe thread and the socket side have files of their own.

#include "control/PosixIPCServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <wx/debug.h>
#include <wx/log.h>

#include "control/EndpointFiles.h"
#include "log/ThreadLogBuffer.h"

namespace {

constexpr int LISTEN_BACKLOG = 5;

} // namespace

PosixIPCServer::PosixIPCServer(Application* application, bool serviceMode)
    : PosixIPCServer(application, serviceMode, Options())
{
}

PosixIPCServer::PosixIPCServer(Application* application, bool serviceMode, Options options)
    : IPCServer(application, serviceMode, options.waiterTimeout), options_(std::move(options)),
      refusals_(options_.repeatLogInterval), evictions_(options_.repeatLogInterval),
      droppedAnswers_(options_.repeatLogInterval)
{
}

PosixIPCServer::~PosixIPCServer()
{
    // The threads use members of this class, so they must be joined before those members are
    // destroyed; the base destructor would come too late.
    stop();
}

bool PosixIPCServer::start()
{
    wxCHECK_MSG(!started_ && !stopped_, false, "control server started twice or after its stop");
    if (!wake_.valid()) {
        const int e = errno;
        startFailed(wxString::Format("IPC Server eventfd failed, error %lu (%s)", errorNumber(e), std::strerror(e)));
        return false;
    }

    // Start-up fails unless every endpoint is in place: a client without
    // its control channel would run on, unreachable.
    const wxString& requestPipe = options_.endpoints.requestPipe;
    const wxString& responsePipe = options_.endpoints.responsePipe;
    if (!makePipe(requestPipe, "mknod server pipe"))
        return false;
    if (!makePipe(responsePipe, "mknod server response pipe")) {
        ::unlink(requestPipe.fn_str());
        return false;
    }
    if (openListenSocket() < 0) {
        closeListenSocket();
        removePipes();
        return false;
    }

    started_ = true;
    ThreadLogBuffer::shared();
    ThreadStart started = pipeThread_.start([this] { connectionThreadRoutine(); });
    if (started)
        started = socketThread_.start([this] { afLocalConnectionThreadRoutine(); });
    if (!started) {
        // The caller's stop ends the thread that did start.
        wxLogError("IPC Server cannot start its threads (%s)", started.refusal.c_str());
        return false;
    }
    return true;
}

void PosixIPCServer::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    IPCServer::stop();
    wake_.raise();
    {
        // Under the lock, so that a listener about to wait for a free slot
        // cannot miss the stop.
        std::lock_guard<std::mutex> lock(clientsLock_);
    }
    clientsChanged_.notify_all();

    const int listenFd = listenSocket_.load();
    if (listenFd >= 0)
        ::shutdown(listenFd, SHUT_RDWR);
    socketThread_.join();
    // Closed only now: the listener has ended and no longer uses it.
    closeListenSocket();
    pipeThread_.join();
}

PosixIPCServer::Wait PosixIPCServer::waitFor(int fd, short events, int timeoutMs)
{
    // wake_ takes the first slot and is tested first, so a stop wins over a descriptor that is
    // ready at the same moment.
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        // A failed poll counts as a stop, so callers leave their loops instead of spinning on the
        // error.
        if (ready < 0 || fds[0].revents != 0)
            return Wait::stopped;
        // Ready also covers a hang-up or an error on the descriptor; the caller's next read, write
        // or accept then reports it.
        return ready == 0 ? Wait::timedOut : Wait::ready;
    }
}

PosixIPCServer::Wait PosixIPCServer::waitUntil(int fd, short events, Clock::time_point deadline)
{
    return waitFor(fd, events, remainingMs(deadline));
}

std::size_t PosixIPCServer::writeAnswer(int fd, const std::string& bytes, WriteSome writeSome, bool stopBetweenWrites,
                                        int& error)
{
    const std::size_t expected = bytes.size();
    std::size_t written = 0;
    error = 0;
    // A peer that does not take its answer gives up its place after a while.
    const Clock::time_point deadline = Clock::now() + options_.answerDeadline;
    while (written < expected && !(stopBetweenWrites && stopping())) {
        const ssize_t n = writeSome(fd, bytes.data() + written, expected - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Wait waited = waitUntil(fd, POLLOUT, deadline);
            if (waited == Wait::stopped)
                break;
            if (waited == Wait::timedOut) {
                error = ETIMEDOUT;
                break;
            }
        } else {
            error = errno;
            break;
        }
    }
    return written;
}

void PosixIPCServer::startFailed(const wxString& line)
{
    wxLogError("%s", line);
    startFailure_ = line;
}

bool PosixIPCServer::makePipe(const wxString& path, const char* step)
{
    const EndpointFiles::PipeResult made = EndpointFiles::makePipe(path);
    if (made == EndpointFiles::PipeResult::made)
        return true;
    const int e = errno;
    if (made == EndpointFiles::PipeResult::mknodFailed)
        startFailed(wxString::Format("IPC Server (%s %s) failed, error %lu (%s)", step, path, errorNumber(e),
                                     std::strerror(e)));
    else
        startFailed(wxString::Format("IPC Server could not put the pipe %s in place, error %lu (%s)", path,
                                     errorNumber(e), std::strerror(e)));
    return false;
}

int PosixIPCServer::openListenSocket()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int e = errno;
        startFailed(wxString::Format("IPC Server AF_UNIX socket create failed, error %lu (%s)", errorNumber(e),
                                     std::strerror(e)));
        return -1;
    }
    listenSocket_ = fd;

    socketDirectoryFd_ = EndpointFiles::makeSocketDirectory(options_.endpoints.socketDirectory);
    if (socketDirectoryFd_ < 0) {
        // The reason has been logged where it happened.
        startFailure_ =
            wxString::Format("the socket directory %s could not be made", options_.endpoints.socketDirectory);
        return -1;
    }

    // Every local user may connect; the socket's mode is set before it
    // appears at its path.
    const int e = EndpointFiles::bindSocket(fd, socketDirectoryFd_, options_.endpoints.socketDirectory);
    if (e != 0) {
        startFailed(wxString::Format("IPC Server bind AF_LOCAL socket failed, error %lu (%s)", errorNumber(e),
                                     std::strerror(e)));
        return -1;
    }
    if (::listen(fd, LISTEN_BACKLOG) != 0) {
        const int e = errno;
        startFailed(wxString::Format("IPC Server listen AF_LOCAL socket failed, error %lu (%s)", errorNumber(e),
                                     std::strerror(e)));
        return -1;
    }
    return fd;
}

void PosixIPCServer::closeListenSocket()
{
    if (listenSocket_.load() >= 0) {
        ::close(listenSocket_.load());
        listenSocket_ = -1;
    }
    if (socketDirectoryFd_ >= 0)
        closeSocketDirectory();
}

void PosixIPCServer::closeSocketDirectory()
{
    ::close(socketDirectoryFd_);
    socketDirectoryFd_ = -1;
    // Goes only when empty.
    ::rmdir(options_.endpoints.socketDirectory.fn_str());
}

int PosixIPCServer::remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounded up, so that a wait never ends just before its deadline.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

int PosixIPCServer::toMs(std::chrono::milliseconds d)
{
    return static_cast<int>(d.count());
}

unsigned long PosixIPCServer::errorNumber(int error)
{
    return static_cast<unsigned long>(error);
}
