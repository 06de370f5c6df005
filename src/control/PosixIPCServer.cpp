#include "control/PosixIPCServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <wx/debug.h>
#include <wx/log.h>

#include "base/Utf8Text.h"
#include "control/EndpointFiles.h"
#include "control/IPCRequestLine.h"

namespace {

constexpr char REQUEST_DELIMITER = 0x04;
constexpr int LISTEN_BACKLOG = 5;
// Pause after an accept failure that would repeat at once (out of descriptors).
constexpr int ACCEPT_BACKOFF_MS = 100;

unsigned long errorNumber(int error)
{
    return static_cast<unsigned long>(error);
}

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

PosixIPCServer::PosixIPCServer(Application* application, bool serviceMode)
    : PosixIPCServer(application, serviceMode, Options())
{
}

PosixIPCServer::PosixIPCServer(Application* application, bool serviceMode, Options options)
    : IPCServer(application, serviceMode, options.waiterTimeout), options_(std::move(options))
{
}

PosixIPCServer::~PosixIPCServer()
{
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
    pipeThread_ = std::thread(&PosixIPCServer::connectionThreadRoutine, this);
    socketThread_ = std::thread(&PosixIPCServer::afLocalConnectionThreadRoutine, this);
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
    if (socketThread_.joinable())
        socketThread_.join();
    // Closed only now: the listener has ended and no longer uses it.
    if (listenSocket_.load() >= 0) {
        ::close(listenSocket_.load());
        listenSocket_ = -1;
    }
    if (pipeThread_.joinable())
        pipeThread_.join();
}

PosixIPCServer::LineResult PosixIPCServer::readRequestLine(int fd, std::string& line)
{
    char buffer[PIPE_LINE_LIMIT];
    std::size_t length = 0;
    for (;;) {
        if (waitForRequest(fd) != Wait::ready)
            return LineResult::stopped;
        const ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0) {
            if (length == 0)
                return LineResult::nothing;
            line.assign(buffer, length);
            return LineResult::line;
        }
        const void* newline = std::memchr(buffer + length, '\n', static_cast<std::size_t>(got));
        length += static_cast<std::size_t>(got);
        if (newline != nullptr) {
            // Anything after the line end belongs to no request.
            line.assign(buffer, static_cast<const char*>(newline) - buffer + 1);
            return LineResult::line;
        }
        if (length == sizeof buffer) {
            line.assign(buffer, length);
            return LineResult::line;
        }
    }
}

void PosixIPCServer::connectionThreadRoutine()
{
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
    // a client that never opens the response pipe cannot hold up stop.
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
            if (waitFor(-1, 0, static_cast<int>(options_.responsePipeRetry.count())) == Wait::stopped)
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
    std::size_t written = 0;
    int error = 0;
    while (written < expected && !stopping()) {
        const ssize_t n = ::write(fd, bytes.data() + written, expected - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // A reader that does not read: wait for room, or for stop.
            if (waitFor(fd, POLLOUT) == Wait::stopped)
                break;
        } else {
            error = errno;
            break;
        }
    }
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

PosixIPCServer::Wait PosixIPCServer::waitFor(int fd, short events, int timeoutMs)
{
    pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {fd, events, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || fds[0].revents != 0)
            return Wait::stopped;
        return ready == 0 ? Wait::timedOut : Wait::ready;
    }
}

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    serveListenSocket(listenSocket_.load());
    joinAllClients();
    if (socketDirectoryFd_ >= 0) {
        ::unlinkat(socketDirectoryFd_, "socket", 0);
        closeSocketDirectory();
    }
}

void PosixIPCServer::closeSocketDirectory()
{
    ::close(socketDirectoryFd_);
    socketDirectoryFd_ = -1;
    // Goes only when empty.
    ::rmdir(options_.endpoints.socketDirectory.fn_str());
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

void PosixIPCServer::startFailed(const wxString& line)
{
    wxLogError("%s", line);
    startFailure_ = line;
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

void PosixIPCServer::serveListenSocket(int listenFd)
{
    while (!stopping()) {
        if (waitFor(listenFd, POLLIN) == Wait::stopped)
            break;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || stopping())
                continue;
            wxLogMessage("IPC Server accept AF_LOCAL socket failed, error %lu (%s)", errorNumber(e), std::strerror(e));
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
                waitFor(-1, 0, ACCEPT_BACKOFF_MS);
            continue;
        }
        // The peer's identity decides whether it may run the privileged commands.
        ucred peer{};
        socklen_t peerSize = sizeof peer;
        const bool privileged = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 &&
                                peerSize == sizeof peer && (peer.uid == 0 || peer.uid == ::geteuid());
        acceptClient(fd, privileged);
    }
}

void PosixIPCServer::acceptClient(int fd, bool privileged)
{
    reapFinishedClients();
    if (!makeRoomForClient()) {
        ::close(fd);
        return;
    }
    auto client = std::make_unique<SocketClient>();
    client->fd = fd;
    client->privileged = privileged;
    SocketClient* const served = client.get();

    std::lock_guard<std::mutex> lock(clientsLock_);
    try {
        served->thread = std::thread(&PosixIPCServer::afSocketHandlerThreadRoutine, this, served);
    } catch (const std::system_error& e) {
        wxLogMessage("IPC Server cannot start a thread for a local connection (%s)", e.what());
        ::close(fd);
        return;
    }
    clients_.push_back(std::move(client));
}

std::size_t PosixIPCServer::activeClients() const
{
    return static_cast<std::size_t>(std::count_if(
        clients_.begin(), clients_.end(), [](const auto& c) { return c->state != SocketClient::State::finished; }));
}

bool PosixIPCServer::makeRoomForClient()
{
    std::unique_lock<std::mutex> lock(clientsLock_);
    if (activeClients() < options_.maxSocketClients)
        return true;

    // Full: the connection that has waited longest without completing its
    // request makes room, so that idle connections cannot lock everyone out.
    for (const auto& client : clients_) {
        if (client->state == SocketClient::State::receiving && !client->evicted) {
            client->evicted = true;
            ::shutdown(client->fd, SHUT_RDWR);
            wxLogMessage("IPC Server dropped an idle local connection, %d connections in use",
                         static_cast<int>(options_.maxSocketClients));
            clientsChanged_.wait(lock, [this] { return stopping() || activeClients() < options_.maxSocketClients; });
            return !stopping();
        }
    }
    wxLogMessage("IPC Server refused a local connection, %d requests in progress",
                 static_cast<int>(options_.maxSocketClients));
    return false;
}

void PosixIPCServer::reapFinishedClients()
{
    std::list<std::unique_ptr<SocketClient>> finished;
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        for (auto it = clients_.begin(); it != clients_.end();) {
            auto next = std::next(it);
            if ((*it)->state == SocketClient::State::finished)
                finished.splice(finished.end(), clients_, it);
            it = next;
        }
    }
    for (auto& client : finished)
        client->thread.join();
}

void PosixIPCServer::joinAllClients()
{
    std::list<std::unique_ptr<SocketClient>> all;
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        all.swap(clients_);
    }
    for (auto& client : all)
        client->thread.join();
}

void PosixIPCServer::afSocketHandlerThreadRoutine(SocketClient* client)
{
    std::string request;
    if (receiveSocketRequest(client->fd, request)) {
        bool evicted;
        {
            std::lock_guard<std::mutex> lock(clientsLock_);
            evicted = client->evicted;
            if (!evicted)
                client->state = SocketClient::State::processing;
        }
        if (!evicted) {
            const wxString answer = processRequest(IPCRequestLine::decode(request), client->privileged);
            sendSocketAnswer(client->fd, answer);
        }
    }
    finishClient(client);
}

bool PosixIPCServer::receiveSocketRequest(int fd, std::string& request)
{
    char chunk[4096];
    for (;;) {
        if (waitFor(fd, POLLIN) != Wait::ready)
            return false;
        // Never more than one byte beyond the limit is taken in.
        const std::size_t room = options_.maxRequestBytes + 1 - request.size();
        const ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, room), 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got <= 0)
            return false; // closed or failed before the request was complete: no answer
        const auto* end =
            static_cast<const char*>(std::memchr(chunk, REQUEST_DELIMITER, static_cast<std::size_t>(got)));
        if (end != nullptr) {
            request.append(chunk, static_cast<std::size_t>(end - chunk));
            return true;
        }
        request.append(chunk, static_cast<std::size_t>(got));
        if (request.size() > options_.maxRequestBytes) {
            wxLogMessage("IPC Server dropped a local request longer than %d bytes",
                         static_cast<int>(options_.maxRequestBytes));
            return false;
        }
    }
}

void PosixIPCServer::sendSocketAnswer(int fd, const wxString& answer)
{
    const std::string bytes = utf8Text(answer);
    const std::size_t expected = bytes.size();
    std::size_t sent = 0;
    int error = 0;
    while (sent < expected) {
        const ssize_t n = ::send(fd, bytes.data() + sent, expected - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFor(fd, POLLOUT) == Wait::stopped)
                break;
        } else {
            error = errno;
            break;
        }
    }
    if (sent < expected && !stopping())
        wxLogMessage("Failed to write ipc local response, %lu (%s)", errorNumber(error), std::strerror(error));
}

void PosixIPCServer::finishClient(SocketClient* client)
{
    std::lock_guard<std::mutex> lock(clientsLock_);
    // Closed under the lock: an eviction never shuts down a reused descriptor.
    ::close(client->fd);
    client->fd = -1;
    client->state = SocketClient::State::finished;
    clientsChanged_.notify_all();
}
