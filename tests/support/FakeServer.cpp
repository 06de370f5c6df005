/*
 * Runs a TCP server on one accept thread plus one reader thread per client, while a test thread
 * watches and steers it. start() opens the listeners and a wake pipe; the accept thread turns a
 * connection into a Session, whose reader thread decodes frames and passes them to record(), which
 * stores the message, wakes waiters and calls the observer and the handler for its type. lock_
 * guards the sessions, the records and the handler table, while a session's writeLock_ guards
 * writing to and closing its socket. Callbacks run with lock_ released, because they may send or
 * query, which takes it again.
 */
#include "support/FakeServer.h"

#include "support/FdIo.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Unsigned arithmetic wraps, so the 256 bytes are the same on every run and a test that uses them
// is repeatable.
std::vector<std::uint8_t> defaultGarbage()
{
    // Its first frame header announces sizes far above the limit.
    std::vector<std::uint8_t> bytes;
    std::uint32_t x = 0xdeadbeef;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(x));
        x = x * 1103515245u + 12345u;
        // The generator goes on from a second seed, so byte 4 is 0xce, the low byte of the new x.
        if (i == 3)
            x = 0xfeedface;
    }
    bytes[0] = 0xde;
    bytes[1] = 0xad;
    bytes[2] = 0xbe;
    bytes[3] = 0xef;
    return bytes;
}

} // namespace

// ---------------------------------------------------------------- Session

bool FakeServer::Session::send(const FakeMessage& message)
{
    // Framing and compression happen before sendBytes takes writeLock_, so preparing a large
    // message does not hold up other senders.
    const Options& o = server_.options();
    return sendBytes(FakeCodec::frame(message, o.compression, o.compressionLimit));
}

// The lock spans the whole write, so frames sent at once by a handler and by the test thread
// cannot interleave. fdClosed_ is checked under it because stop() closes the descriptor under the
// same lock, after which the number may belong to another file.
bool FakeServer::Session::sendBytes(std::span<const std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(writeLock_);
    if (fdClosed_)
        return false;
    return writeAll(fd_, bytes.data(), bytes.size());
}

// The reader keeps running, so frames the client sends after this are still recorded.
void FakeServer::Session::shutdownWrite()
{
    std::lock_guard<std::mutex> lock(writeLock_);
    if (!fdClosed_)
        ::shutdown(fd_, SHUT_WR);
}

// Shuts the socket down but keeps the descriptor: the reader may be blocked in recv, and the
// shutdown makes that call return. stop() releases the descriptor after joining the reader, so its
// number cannot be reused under a running one.
void FakeServer::Session::close()
{
    std::lock_guard<std::mutex> lock(writeLock_);
    if (!fdClosed_)
        ::shutdown(fd_, SHUT_RDWR);
}

bool FakeServer::Session::ended() const
{
    std::lock_guard<std::mutex> lock(server_.lock_);
    return ended_;
}

// ---------------------------------------------------------------- server

FakeServer::FakeServer() : FakeServer(Options()) {}

FakeServer::FakeServer(Options options) : options_(std::move(options))
{
    // An empty list counts as unset, so zero bytes of garbage cannot be asked for.
    if (options_.garbage.empty())
        options_.garbage = defaultGarbage();
    handlers_[kFakeLogin] = [this](Session& s, const FakeMessage& m) { handleLogin(s, m); };
    handlers_[kFakeClientReady] = [this](Session& s, const FakeMessage& m) { handleClientReady(s, m); };
    handlers_[kFakePing] = [this](Session& s, const FakeMessage& m) { handlePing(s, m); };
}

// The threads use this object's members, and destroying a joinable std::thread terminates the
// program, so they must be finished first.
FakeServer::~FakeServer()
{
    stop();
}

std::string FakeServer::lastError() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return lastError_;
}

// Reads errno, so it has to run before any cleanup call, such as close, that could overwrite the
// cause.
void FakeServer::setError(const std::string& text)
{
    std::lock_guard<std::mutex> lock(lock_);
    lastError_ = text + ": " + std::strerror(errno);
}

bool FakeServer::start()
{
    if (running_)
        return true;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        setError("pipe");
        return false;
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    // Set again on each start, so with port 0 a restarted server asks for a free port anew.
    port_ = options_.port;
    for (const std::string& address : options_.addresses) {
        if (!listenOn(address)) {
            // One failing address undoes the whole start; running_ stays false, so a later start()
            // begins afresh.
            for (int fd : listeners_)
                ::close(fd);
            listeners_.clear();
            ::close(wakeRead_);
            ::close(wakeWrite_);
            wakeRead_ = wakeWrite_ = -1;
            return false;
        }
    }
    running_ = true;
    // Started last, because the thread reads listeners_ and wakeRead_ without a lock.
    acceptThread_ = std::thread(&FakeServer::acceptThreadRoutine, this);
    return true;
}

bool FakeServer::listenOn(const std::string& address)
{
    sockaddr_storage ss{};
    socklen_t length = 0;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port_);
        length = sizeof *in;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port_);
        length = sizeof *in6;
    } else {
        // inet_pton reports malformed text by returning 0 without setting errno, so setError needs
        // a value here.
        errno = EINVAL;
        setError("not a numeric address: " + address);
        return false;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError("socket");
        return false;
    }
    const int one = 1;
    // Lets a fixed port be bound again while connections of an earlier run linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps the IPv6 socket off IPv4 traffic, so an IPv4 listener can hold the same port.
    if (ss.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), length) != 0 || ::listen(fd, 16) != 0) {
        setError("bind/listen " + address);
        ::close(fd);
        return false;
    }
    if (port_ == 0) {
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    listeners_.push_back(fd);
    return true;
}

// Must not be called from a handler or observer: those run on a reader thread, which would then
// join itself.
void FakeServer::stop()
{
    if (!running_)
        return;
    running_ = false;
    // The accept thread is woken and joined before its sockets are closed.
    const char wake = 'x';
    (void)!::write(wakeWrite_, &wake, 1);
    acceptThread_.join();
    for (int fd : listeners_)
        ::close(fd);
    listeners_.clear();
    ::close(wakeRead_);
    ::close(wakeWrite_);
    wakeRead_ = wakeWrite_ = -1;

    // Copied because a reader needs lock_ to set ended_ before it exits; joining it with lock_
    // held would deadlock. The accept thread is gone by now, so the list can no longer grow.
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard<std::mutex> lock(lock_);
        sessions = sessions_;
    }
    // Shutting down every session before the first join lets the readers wind down side by side.
    for (auto& s : sessions)
        s->close();
    for (auto& s : sessions) {
        if (s->reader_.joinable())
            s->reader_.join();
        // Waits for a send still in progress on another thread. The sessions stay in sessions_, so
        // later sends to them find fdClosed_ set and return false.
        std::lock_guard<std::mutex> lock(s->writeLock_);
        if (!s->fdClosed_) {
            ::close(s->fd_);
            s->fdClosed_ = true;
        }
    }
}

void FakeServer::acceptThreadRoutine()
{
    std::vector<pollfd> fds;
    for (int fd : listeners_)
        fds.push_back({fd, POLLIN, 0});
    // The wake pipe is the last entry; the checks below rely on that position.
    fds.push_back({wakeRead_, POLLIN, 0});
    for (;;) {
        for (auto& p : fds)
            p.revents = 0;
        const int r = poll(fds.data(), fds.size(), -1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 || fds.back().revents)
            return;
        for (std::size_t i = 0; i + 1 < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // A server answers in small writes; Nagle's algorithm would hold
            // each one back until the client's delayed acknowledgement.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Held until the session is listed and its thread stored: a reader that receives data
            // at once blocks in record() until then, so no message is recorded for an id that
            // findSession does not know.
            std::lock_guard<std::mutex> lock(lock_);
            // Sessions are not removed from the list, so an id is its index plus one and stays
            // unique across restarts.
            const int id = static_cast<int>(sessions_.size()) + 1;
            std::shared_ptr<Session> session(new Session(*this, id, fd));
            sessions_.push_back(session);
            session->reader_ = std::thread(&FakeServer::readerThreadRoutine, this, session.get());
            changed_.notify_all();
        }
    }
}

void FakeServer::readerThreadRoutine(Session* session)
{
    FakeFrameDecoder decoder;
    std::vector<std::uint8_t> buf(64 * 1024);
    bool failed = false;
    while (!failed) {
        const ssize_t n = ::recv(session->fd_, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        decoder.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        // One recv may bring several frames or part of one, so the decoder is drained before
        // reading on; an incomplete frame waits there for more bytes.
        for (;;) {
            FakeFrameDecoder::Frame frame;
            const auto result = decoder.next(frame);
            if (result == FakeFrameDecoder::Result::NeedMore)
                break;
            if (result == FakeFrameDecoder::Result::Error) {
                std::lock_guard<std::mutex> lock(lock_);
                streamErrors_.push_back(decoder.error());
                // After a framing error the next frame's start is unknown, so the stream is given
                // up. A frame that decodes but holds a bad message is just noted by record(), and
                // reading continues.
                failed = true;
                break;
            }
            record(*session, frame);
        }
    }
    if (failed)
        session->close();
    std::lock_guard<std::mutex> lock(lock_);
    session->ended_ = true;
    changed_.notify_all();
}

// Waiters are notified before the handler runs, so a test woken by waitFor cannot assume that the
// answer has been sent.
void FakeServer::record(Session& session, FakeFrameDecoder::Frame& frame)
{
    Received rec;
    rec.session = session.id();
    rec.compressed = frame.compressed;
    std::string error;
    Handler handler;
    std::function<void(const Received&)> observer;
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!FakeCodec::decodeMessage(frame.message, rec.message, &error)) {
            streamErrors_.push_back(error);
            changed_.notify_all();
            return;
        }
        if (rec.message.payload.size() <= options_.recordPayloadsUpTo) {
            rec.bytes = std::move(frame.message);
            received_.push_back(rec);
        } else {
            // The payload is moved aside while the record is copied, then put back for the
            // observer and handler. With a limit of 1000, a 5000-byte message is stored with an
            // empty payload, yet its handler still sees 5000 bytes.
            std::vector<std::uint8_t> payload = std::move(rec.message.payload);
            received_.push_back(rec);
            rec.message.payload = std::move(payload);
        }
        // Copies are taken so the calls below can run unlocked, and setHandler may replace an
        // entry while the old handler is running.
        handler = handlers_[rec.message.type];
        observer = observer_;
        changed_.notify_all();
    }
    if (observer)
        observer(rec);
    // Silence is tested here and so mutes handlers set by tests as well; the observer has still
    // run.
    if (handler && options_.misbehaviour != Misbehaviour::Silence)
        handler(session, rec.message);
}

void FakeServer::setHandler(std::uint8_t type, Handler handler)
{
    std::lock_guard<std::mutex> lock(lock_);
    handlers_[type] = std::move(handler);
}

FakeServer::Handler FakeServer::handler(std::uint8_t type) const
{
    std::lock_guard<std::mutex> lock(lock_);
    return handlers_[type];
}

void FakeServer::setObserver(std::function<void(const Received&)> observer)
{
    std::lock_guard<std::mutex> lock(lock_);
    observer_ = std::move(observer);
}

std::shared_ptr<FakeServer::Session> FakeServer::findSession(int id) const
{
    std::lock_guard<std::mutex> lock(lock_);
    if (id < 1 || static_cast<std::size_t>(id) > sessions_.size())
        return nullptr;
    return sessions_[static_cast<std::size_t>(id) - 1];
}

bool FakeServer::send(int session, const FakeMessage& message)
{
    auto s = findSession(session);
    return s && s->send(message);
}

bool FakeServer::sendBytes(int session, std::span<const std::uint8_t> bytes)
{
    auto s = findSession(session);
    return s && s->sendBytes(bytes);
}

bool FakeServer::sendHello(int session)
{
    FakeMessage m;
    m.type = kFakeServerHello;
    m.payload = options_.hello.encode();
    return send(session, m);
}

// Stops at the first failed send; with no devices it sends nothing and returns true.
bool FakeServer::sendDevices(int session)
{
    for (const FakeDevice& d : options_.devices) {
        FakeMessage m;
        m.type = kFakeDeviceEvent;
        m.address = d.address;
        m.payload = d.encode();
        if (!send(session, m))
            return false;
    }
    return true;
}

bool FakeServer::sendServerPing(int session)
{
    FakeMessage m;
    m.type = kFakeServerPing;
    return send(session, m);
}

void FakeServer::closeSession(int session)
{
    if (auto s = findSession(session))
        s->close();
}

std::vector<FakeServer::Received> FakeServer::received() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return received_;
}

std::size_t FakeServer::count(std::uint8_t type) const
{
    std::lock_guard<std::mutex> lock(lock_);
    std::size_t n = 0;
    for (const auto& r : received_)
        n += r.message.type == type;
    return n;
}

// Returns a copy, or nothing on time-out. Messages already recorded count: with a login and two
// pings stored, index 1 for the ping type returns the second ping at once.
std::optional<FakeServer::Received> FakeServer::waitFor(std::uint8_t type, std::chrono::milliseconds timeout,
                                                        std::size_t index)
{
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<Received> found;
    changed_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& r : received_) {
            // The type is tested first, so seen advances on matching messages alone.
            if (r.message.type == type && seen++ == index) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

bool FakeServer::waitForSessions(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return sessions_.size() >= n; });
}

bool FakeServer::waitForSessionEnd(int session, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    // The id is checked inside the predicate because the session may be accepted during the wait;
    // an id that does not turn up ends in a time-out.
    return changed_.wait_for(lock, timeout, [&] {
        return session >= 1 && static_cast<std::size_t>(session) <= sessions_.size() &&
               sessions_[static_cast<std::size_t>(session) - 1]->ended_;
    });
}

std::vector<std::string> FakeServer::streamErrors() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return streamErrors_;
}

// ---------------------------------------------------------------- default handlers

void FakeServer::handleLogin(Session& session, const FakeMessage&)
{
    switch (options_.misbehaviour) {
    case Misbehaviour::None:
        sendHello(session.id());
        break;
    case Misbehaviour::Garbage:
        session.sendBytes(options_.garbage);
        break;
    case Misbehaviour::OversizeFrame:
        // One byte above the limit, and no body follows: the client has to judge by the header.
        session.sendBytes(FakeCodec::frameHeader(0, FakeCodec::kFrameLimit + 1));
        break;
    case Misbehaviour::TruncatedHello: {
        FakeMessage hello;
        hello.type = kFakeServerHello;
        hello.payload = options_.hello.encode();
        const std::vector<std::uint8_t> frame = FakeCodec::frame(hello);
        // Keeps the header and half the body, rounded down: of a 101-byte body, 50 bytes are sent
        // while the header still announces the full size.
        const std::size_t cut = FakeCodec::kFrameHeaderBytes + (frame.size() - FakeCodec::kFrameHeaderBytes) / 2;
        session.sendBytes(std::span<const std::uint8_t>(frame.data(), cut));
        // Without this the client would go on waiting for the remaining bytes instead of seeing
        // the stream end inside a frame.
        session.shutdownWrite();
        break;
    }
    case Misbehaviour::Silence:
        break;
    }
}

void FakeServer::handleClientReady(Session& session, const FakeMessage&)
{
    sendDevices(session.id());
}

void FakeServer::handlePing(Session& session, const FakeMessage&)
{
    if (!options_.answerPings)
        return;
    FakeMessage ack;
    ack.type = kFakePingAck;
    session.send(ack);
}
