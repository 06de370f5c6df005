// The Unix socket of PosixIPCServer: its listener thread, the admission of
// connections and the thread that serves each one.

#include "control/PosixIPCServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <wx/log.h>

#include "base/Utf8Text.h"
#include "control/IPCRequestLine.h"
#include "log/ThreadLogBuffer.h"

namespace {

constexpr char REQUEST_DELIMITER = 0x04;
// Pause after an accept failure that would repeat at once (out of descriptors).
constexpr int ACCEPT_BACKOFF_MS = 100;
constexpr char TOO_MANY_CONNECTIONS[] = "ERROR: Too many local connections, try again later";

// Tells a connection that is not served why. Never waits: the line fits an
// empty socket buffer, and a peer that does not read it loses it.
void sendTooMany(int fd)
{
    const ssize_t sent = ::send(fd, TOO_MANY_CONNECTIONS, sizeof TOO_MANY_CONNECTIONS - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    static_cast<void>(sent);
}

// Answers a connection that is not served with the line and closes it.
void refuseClient(int fd)
{
    sendTooMany(fd);
    // A request already there is taken, so that the peer sees an orderly end
    // after the line rather than a reset.
    char scrap[4096];
    for (int i = 0; i < 16 && ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
}

} // namespace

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
        refuseClient(fd);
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
        refuseClient(fd);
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
        sendTooMany(client->fd);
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
    int error = 0;
    const std::size_t sent = writeAnswer(
        fd, bytes, [](int out, const void* data, std::size_t size) { return ::send(out, data, size, MSG_NOSIGNAL); },
        false, error);
    // Any local user can make answers fail at will: one line per interval.
    if (sent < bytes.size() && !stopping()) {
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
