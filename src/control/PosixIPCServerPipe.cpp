// The request and response pipes of PosixIPCServer and its pipe thread.

#include "control/PosixIPCServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <wx/log.h>

#include "base/Utf8Text.h"
#include "control/EndpointFiles.h"
#include "control/IPCRequestLine.h"
#include "log/ThreadLogBuffer.h"

namespace {

// Writing to a pipe whose reader has gone raises SIGPIPE; the pipe thread
// keeps it blocked, takes the write's EPIPE as the failure, and drops the
// pending signal again.
void blockSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void discardPendingSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    const timespec zero{0, 0};
    while (sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
    }
}

} // namespace

void PosixIPCServer::connectionThreadRoutine()
{
    const ScopedThreadLog log;
    blockSigpipe();
    while (!stopping()) {
        const int fd = openOwnPipe(options_.endpoints.requestPipe, O_RDONLY);
        if (fd < 0) {
            const int e = errno;
            wxLogError("IPC Server failed to open server pipe, error %lu (%s)", errorNumber(e), std::strerror(e));
            break;
        }
        std::string line;
        errno = 0;
        const LineResult result = readRequestLine(fd, line);
        const int readError = errno;
        // Closed before the request runs (and before an empty read is
        // logged): a writer that comes meanwhile waits for the next opening
        // instead of writing into a pipe that is about to be dropped.
        ::close(fd);
        if (result == LineResult::nothing)
            wxLogMessage("IPC Server fgets failed, error %lu (%s)", errorNumber(readError), std::strerror(readError));
        if (result == LineResult::line && !stopping()) {
            const wxString answer = processRequest(IPCRequestLine::decode(line), false);
            writePipeAnswer(answer);
        }
    }
    removePipes();
}

PosixIPCServer::LineResult PosixIPCServer::readRequestLine(int fd, std::string& line)
{
    char buffer[PIPE_LINE_LIMIT];
    std::size_t length = 0;
    // Set by the first byte: a writer that holds a partial line open must not
    // block the channel, nor have it glued to the next writer's request.
    Clock::time_point deadline{};
    for (;;) {
        const Wait waited = length == 0 ? waitForRequest(fd) : waitUntil(fd, POLLIN, deadline);
        // Between requests a time-out means the request pipe lost its name:
        // the caller opens it afresh.
        if (waited == Wait::stopped || (waited == Wait::timedOut && length == 0))
            return LineResult::stopped;
        if (waited == Wait::timedOut) {
            wxLogMessage("IPC Server dropped a pipe request without a line end (%d bytes)", static_cast<int>(length));
            return LineResult::dropped;
        }
        const ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            if (length == 0)
                return LineResult::nothing;
            line.assign(buffer, length);
            return LineResult::line;
        }
        if (length == 0)
            deadline = Clock::now() + options_.partialLineDeadline;
        const void* newline = std::memchr(buffer + length, '\n', static_cast<std::size_t>(got));
        length += static_cast<std::size_t>(got);
        if (newline != nullptr) {
            // Anything after the line end belongs to no request.
            line.assign(buffer, static_cast<const char*>(newline) - buffer + 1);
            return LineResult::line;
        }
        if (length == sizeof buffer) {
            if (!skipRestOfLine(fd, deadline)) {
                wxLogMessage("IPC Server dropped a pipe request without a line end (more than %d bytes)",
                             static_cast<int>(length));
                return LineResult::dropped;
            }
            line.assign(buffer, length);
            return LineResult::line;
        }
    }
}

bool PosixIPCServer::skipRestOfLine(int fd, Clock::time_point deadline)
{
    char scrap[4096];
    for (;;) {
        const Wait waited = waitUntil(fd, POLLIN, deadline);
        if (waited != Wait::ready)
            return false;
        const ssize_t got = ::read(fd, scrap, sizeof scrap);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0 || std::memchr(scrap, '\n', static_cast<std::size_t>(got)) != nullptr)
            return true;
    }
}

int PosixIPCServer::openOwnPipe(const wxString& path, int accessMode)
{
    const int fd = EndpointFiles::openPipe(path, accessMode);
    if (fd >= 0 || !pipeGone(errno))
        return fd;
    // Removed (a cleaner of the temp directory), or replaced by a file of
    // another user: never used, made afresh as at start.
    if (!remakePipe(path))
        return -1;
    return EndpointFiles::openPipe(path, accessMode);
}

bool PosixIPCServer::pipeGone(int error)
{
    return error == ENOENT || error == EPERM || error == ELOOP || error == EISDIR;
}

bool PosixIPCServer::remakePipe(const wxString& path)
{
    if (EndpointFiles::makePipe(path) == EndpointFiles::PipeResult::made) {
        wxLogMessage("IPC Server made the pipe %s afresh: it was missing or not its own", path);
        return true;
    }
    const int e = errno;
    wxLogError("IPC Server could not make the pipe %s afresh, error %lu (%s)", path, errorNumber(e), std::strerror(e));
    errno = e;
    return false;
}

PosixIPCServer::Wait PosixIPCServer::waitForRequest(int fd)
{
    const int interval = static_cast<int>(options_.pipeCheckInterval.count());
    for (;;) {
        const Wait waited = waitFor(fd, POLLIN, interval);
        if (waited != Wait::timedOut)
            return waited;
        // Nobody can write a request into a pipe that lost its name: look
        // now and then whether both pipes are still the ones we made.
        if (!EndpointFiles::pipeUsable(options_.endpoints.responsePipe))
            remakePipe(options_.endpoints.responsePipe);
        struct stat opened, named;
        if (::fstat(fd, &opened) != 0 || ::lstat(options_.endpoints.requestPipe.fn_str(), &named) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
            return Wait::timedOut;
    }
}

int PosixIPCServer::openResponsePipe()
{
    // Opened without blocking and retried while no reader is there, so that
    // a client that never opens the response pipe cannot hold up stop, and
    // given up after a while, so that it cannot hold up the next request.
    const Clock::time_point deadline = Clock::now() + options_.responsePipeDeadline;
    for (;;) {
        if (stopping())
            return -1;
        const int fd = openOwnPipe(options_.endpoints.responsePipe, O_WRONLY);
        if (fd >= 0)
            return fd;
        const int e = errno;
        if (e == EINTR)
            continue;
        if (e == ENXIO) {
            if (Clock::now() >= deadline) {
                wxLogMessage("IPC Server dropped a pipe answer: nobody opened the response pipe within %d ms",
                             toMs(options_.responsePipeDeadline));
                return -1;
            }
            const int pause = std::min(toMs(options_.responsePipeRetry), remainingMs(deadline));
            if (waitFor(-1, 0, pause) == Wait::stopped)
                return -1;
            continue;
        }
        wxLogMessage("IPC Server failed to open client pipe, error %lu (%s)", errorNumber(e), std::strerror(e));
        return -1;
    }
}

void PosixIPCServer::writePipeAnswer(const wxString& answer)
{
    const int fd = openResponsePipe();
    if (fd < 0)
        return;
    const std::string bytes = utf8Text(answer);
    const std::size_t expected = bytes.size();
    int error = 0;
    const std::size_t written = writeAnswer(
        fd, bytes, [](int out, const void* data, std::size_t size) { return ::write(out, data, size); }, true, error);
    if (written < expected && !stopping())
        wxLogMessage("IPC Server fwrite failed (%d bytes written, %d expected), error %lu (%s)",
                     static_cast<int>(written), static_cast<int>(expected), errorNumber(error), std::strerror(error));
    discardPendingSigpipe();
    ::close(fd);
}

void PosixIPCServer::removePipes()
{
    ::unlink(options_.endpoints.requestPipe.fn_str());
    ::unlink(options_.endpoints.responsePipe.fn_str());
}
