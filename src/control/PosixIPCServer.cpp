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
#include <utility>

#include <wx/debug.h>
#include <wx/log.h>

#include "base/Utf8Text.h"
#include "control/EndpointFiles.h"
#include "control/IPCRequestLine.h"
#include "log/ThreadLogBuffer.h"

namespace {

constexpr char REQUEST_DELIMITER = 0x04;
constexpr int LISTEN_BACKLOG = 5;
// Pause after an accept failure that would repeat at once (out of descriptors).
constexpr int ACCEPT_BACKOFF_MS = 100;
constexpr char TOO_MANY_CONNECTIONS[] = "ERROR: Too many local connections, try again later";

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Rounded up, so that a wait never ends just before its deadline.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

int toMs(std::chrono::milliseconds d)
{
    return static_cast<int>(d.count());
}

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
    : IPCServer(application, serviceMode, options.waiterTimeout), options_(std::move(options)),
      refusals_(options_.repeatLogInterval), evictions_(options_.repeatLogInterval),
      droppedAnswers_(options_.repeatLogInterval)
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
    if (listenSocket_.load() >= 0) {
        ::close(listenSocket_.load());
        listenSocket_ = -1;
    }
    pipeThread_.join();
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
    std::size_t written = 0;
    int error = 0;
    const Clock::time_point deadline = Clock::now() + options_.answerDeadline;
    while (written < expected && !stopping()) {
        const ssize_t n = ::write(fd, bytes.data() + written, expected - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // A reader that does not read: wait for room, for stop or for
            // the deadline, after which the answer is dropped.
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

PosixIPCServer::Wait PosixIPCServer::waitUntil(int fd, short events, Clock::time_point deadline)
{
    return waitFor(fd, events, remainingMs(deadline));
}

void PosixIPCServer::afLocalConnectionThreadRoutine()
{
    // The listener logs what other users cause; its records wait bounded.
    // Connection threads are short-lived and log little: each would leave
    // wxWidgets' per-thread data behind.
    const ScopedThreadLog log;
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
        const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 && peerSize == sizeof peer;
        const bool privileged = known && (peer.uid == 0 || peer.uid == ::geteuid());
        // A peer whose identity cannot be read counts as one more other user (uid -1).
        acceptClient(fd, known ? peer.uid : static_cast<uid_t>(-1), privileged);
    }
}

void PosixIPCServer::acceptClient(int fd, uid_t uid, bool privileged)
{
    reapFinishedClients();
    if (const char* why = admitClient(uid, privileged)) {
        if (!stopping()) {
            if (const unsigned long count = refusals_.occurred())
                wxLogMessage("IPC Server refused a local connection of uid %lu (%s); %lu refused since the last "
                             "such line",
                             static_cast<unsigned long>(uid), why, count);
        }
        refuseClient(fd, TOO_MANY_CONNECTIONS);
        return;
    }
    auto client = std::make_unique<SocketClient>();
    client->fd = fd;
    client->uid = uid;
    client->privileged = privileged;
    SocketClient* const served = client.get();

    std::lock_guard<std::mutex> lock(clientsLock_);
    // Under the lock, so that the record is listed before its thread can finish it.
    const ThreadStart started = clientThreads_.start([this, served] { afSocketHandlerThreadRoutine(served); });
    if (!started) {
        wxLogMessage("IPC Server cannot start a thread for a local connection (%s)", started.refusal.c_str());
        refuseClient(fd, TOO_MANY_CONNECTIONS);
        return;
    }
    clients_.push_back(std::move(client));
}

std::size_t PosixIPCServer::activeClients(bool privileged) const
{
    return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [privileged](const auto& c) {
        return c->state != SocketClient::State::finished && (privileged || !c->privileged);
    }));
}

std::size_t PosixIPCServer::activeClientsOf(uid_t uid) const
{
    return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [uid](const auto& c) {
        return c->state != SocketClient::State::finished && c->uid == uid;
    }));
}

const char* PosixIPCServer::admitClient(uid_t uid, bool privileged)
{
    std::unique_lock<std::mutex> lock(clientsLock_);
    // Other users share fewer slots than there are, each user at most a few
    // of them: no user can keep root or this process's own user out.
    if (!privileged && activeClientsOf(uid) >= options_.maxClientsPerUser)
        return "too many connections of this user";
    const std::size_t limit =
        privileged ? options_.maxSocketClients
                   : options_.maxSocketClients - std::min(options_.privilegedReserve, options_.maxSocketClients);
    const auto hasRoom = [&] { return activeClients(privileged) < limit; };
    if (hasRoom())
        return nullptr;

    // Full: the connection that has waited longest without completing its
    // request makes room, so that idle connections cannot lock everyone out.
    // Other users' connections never make room by evicting a privileged one.
    for (const auto& client : clients_) {
        if (client->state == SocketClient::State::receiving && !client->evicted &&
            (privileged || !client->privileged)) {
            client->evicted = true;
            // Its thread wakes and tells it so; the writing side stays open for that.
            ::shutdown(client->fd, SHUT_RD);
            if (const unsigned long count = evictions_.occurred())
                wxLogMessage("IPC Server dropped an idle local connection, %d connections in use; %lu dropped since "
                             "the last such line",
                             static_cast<int>(options_.maxSocketClients), count);
            clientsChanged_.wait(lock, [&] { return stopping() || hasRoom(); });
            return stopping() ? "stopping" : nullptr;
        }
    }
    return "every connection slot is in use";
}

void PosixIPCServer::refuseClient(int fd, const char* reason)
{
    // Never waits: the line fits an empty socket buffer, and a peer that
    // does not read it loses it.
    const ssize_t sent = ::send(fd, reason, std::strlen(reason), MSG_DONTWAIT | MSG_NOSIGNAL);
    static_cast<void>(sent);
    // A request already there is taken, so that the peer sees an orderly end
    // after the line rather than a reset.
    char scrap[4096];
    for (int i = 0; i < 16 && ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

void PosixIPCServer::reapFinishedClients()
{
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        // A thread no longer touches its record once it has finished it.
        clients_.remove_if([](const auto& c) { return c->state == SocketClient::State::finished; });
    }
    clientThreads_.reapEnded();
}

void PosixIPCServer::joinAllClients()
{
    // The records stay until then: the threads finish them on their way out.
    clientThreads_.joinAll();
    std::lock_guard<std::mutex> lock(clientsLock_);
    clients_.clear();
}

void PosixIPCServer::afSocketHandlerThreadRoutine(SocketClient* client)
{
    std::string request;
    const bool received = receiveSocketRequest(client->fd, request);
    bool evicted;
    {
        std::lock_guard<std::mutex> lock(clientsLock_);
        evicted = client->evicted;
        if (received && !evicted)
            client->state = SocketClient::State::processing;
    }
    if (evicted) {
        // Made room for another connection: it hears why instead of a bare close.
        const ssize_t sent =
            ::send(client->fd, TOO_MANY_CONNECTIONS, std::strlen(TOO_MANY_CONNECTIONS), MSG_DONTWAIT | MSG_NOSIGNAL);
        static_cast<void>(sent);
    } else if (received) {
        // Only the encoded answer is kept while it is sent.
        const std::string answer = utf8Text(processRequest(IPCRequestLine::decode(request), client->privileged));
        sendSocketAnswer(client->fd, answer);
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

void PosixIPCServer::sendSocketAnswer(int fd, const std::string& bytes)
{
    const std::size_t expected = bytes.size();
    std::size_t sent = 0;
    int error = 0;
    // A peer that does not read its answer gives up its slot after a while.
    const Clock::time_point deadline = Clock::now() + options_.answerDeadline;
    while (sent < expected) {
        const ssize_t n = ::send(fd, bytes.data() + sent, expected - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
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
    // Any local user can make answers fail at will: one line per interval.
    if (sent < expected && !stopping()) {
        if (const unsigned long count = droppedAnswers_.occurred()) {
            if (error == ETIMEDOUT)
                wxLogMessage("Failed to write ipc local response, %lu (%s): not taken within %d ms; %lu failed since "
                             "the last such line",
                             errorNumber(error), std::strerror(error), toMs(options_.answerDeadline), count);
            else
                wxLogMessage("Failed to write ipc local response, %lu (%s); %lu failed since the last such line",
                             errorNumber(error), std::strerror(error), count);
        }
    }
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
