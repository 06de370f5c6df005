#include "lookup/RendezvousSession.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <unistd.h>

#include <mbedtls/platform_util.h>

#include "base/WorkerThread.h"
#include "lookup/RendezvousCipher.h"
#include "lookup/RendezvousRegistration.h"

namespace {

// Sleeps up to `total` in steps, ending early (and returning false) once `stop` holds.
template <class Stop> bool waitInSteps(const RendezvousSession& s, std::chrono::milliseconds total, Stop stop)
{
    // A step of zero would keep the loop from advancing, so it becomes 1 ms. With a total of 250
    // ms and a step of 100 the sleeps are 100, 100 and 50.
    const auto step = s.timings.sleepStep.count() > 0 ? s.timings.sleepStep : std::chrono::milliseconds(1);
    for (auto waited = std::chrono::milliseconds(0); waited < total; waited += step) {
        if (stop())
            return false;
        std::this_thread::sleep_for(std::min(step, total - waited));
    }
    // Tested once more so that a stop during the last sleep also gives false.
    return !stop();
}

bool pathMade(const RendezvousSession& s)
{
    // Needs both directions: the send thread sets the first flag after a reply or confirmation has
    // gone out, the receive thread sets the second when the peer's has come in.
    return s.confirmationSent && s.peerConfirmed;
}

bool workersShouldRun(const RendezvousSession& s)
{
    // The common end condition of the three workers. Setting one of these flags is enough to end
    // them all, each at its next check.
    return !s.stopRequested && !s.failed && !pathMade(s);
}

sockaddr_storage ipv4Address(const Ipv4Endpoint& e)
{
    sockaddr_storage out{};
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(e.address);
    in->sin_port = htons(e.port);
    return out;
}

sockaddr_storage ownAddress(int fd)
{
    sockaddr_storage out{};
    socklen_t len = sizeof out;
    // A zeroed address has no known family and is shown as "(unknown)" in logs.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&out), &len) != 0)
        std::memset(&out, 0, sizeof out);
    return out;
}

void queueMessage(RendezvousSession& s, const RendezvousBytes& plain, const sockaddr_storage& to,
                  const RendezvousKey& key)
{
    // The message gets its own copies of text, address and key, so callers may pass locals. The
    // key is the recipient's, since a receiver decrypts with its own key.
    auto m = std::make_unique<QueuedRendezvousMessage>();
    m->plain = plain;
    m->destination = to;
    m->key = key;
    pushMessage(*s.queue, std::move(m));
}

void resetPathState(RendezvousSession& s)
{
    // Runs before the workers start, because a leftover flag would end them at once, and again
    // after each round. The own key is left out: at the first of these calls registration has just
    // set it.
    s.failed = false;
    s.confirmationSent = false;
    s.peerConfirmed = false;
    s.punchAnswered = false;
    s.replyQueued = false;
    s.serverMode = 0;
    mbedtls_platform_zeroize(s.peerKey.data(), s.peerKey.size());
}

std::string nameForPunch(const RendezvousSession& s)
{
    const char* name = s.callbacks.name ? s.callbacks.name(s.userData) : nullptr;
    // A missing callback and a null result both give an empty name; building a std::string from
    // null would be undefined.
    return name ? name : "";
}

// ---- Handlers of the receive thread, one per message type ----

void onPeerEndpoints(RendezvousSession& s, const RendezvousBytes& plain, const sockaddr_storage&)
{
    RendezvousPeerEndpoints m;
    if (!decodeRendezvous(plain, m))
        return;
    RendezvousPunch punch;
    punch.token = s.sessionToken;
    punch.senderId = s.ownId;
    // The punch carries our own key because the peer must encrypt its answer with it, while the
    // punch itself is encrypted with the peer's key from the server's message.
    punch.senderKey = s.ownKey;
    punch.name = makeRendezvousName(nameForPunch(s));
    const RendezvousBytes bytes = encodeRendezvous(punch);
    // The second endpoint first.
    for (const Ipv4Endpoint& e : {m.second, m.first})
        queueMessage(s, bytes, ipv4Address(e), m.peerKey);
}

void onPunch(RendezvousSession& s, const RendezvousBytes& plain, const sockaddr_storage& from)
{
    RendezvousPunch m;
    if (!decodeRendezvous(plain, m))
        return;
    // A peer punches two endpoints, so a second punch is normal. The first to arrive settles the
    // address; a later one must not change it after an answer is under way.
    if (s.punchAnswered) {
        rendezvousLog(s, "Ignored a further punch from %s", rendezvousAddressText(from).c_str());
        return;
    }
    // The peer is taken to be where the datagram really came from, which may differ from the
    // endpoints the server listed.
    s.peerAddress = from;
    s.localAddress = ownAddress(s.socket);
    s.peerId = m.senderId;
    s.peerKey = m.senderKey;
    s.peerName = m.name;
    RendezvousPunchReply reply;
    reply.token = s.sessionToken;
    reply.senderId = s.ownId;
    reply.name = m.name;
    reply.senderKey = s.ownKey;
    queueMessage(s, encodeRendezvous(reply), from, m.senderKey);
    s.punchAnswered = true;
    // Tells the two handlers below that a reply of ours exists, which a confirmation may answer or
    // a peer's reply may cross.
    s.replyQueued = true;
}

void onPunchReply(RendezvousSession& s, const RendezvousBytes& plain, const sockaddr_storage& from)
{
    RendezvousPunchReply m;
    if (!decodeRendezvous(plain, m))
        return;
    // A peer's reply proves that our punch reached it, so it counts as its confirmation in each of
    // the cases below.
    s.peerConfirmed = true;
    if (s.replyQueued) {
        // The replies crossed. Decided by what this thread itself queued, not by
        // confirmationSent: the send thread may not have sent our reply yet, and both
        // sides must come to opposite modes. Mode 0 (this client) waits.
        s.serverMode = s.mode == 0 ? 1 : 0;
        // Ends the send thread's wait for another message, as the path may already be complete.
        pushMessage(*s.queue, nullptr);
        return;
    }
    if (s.punchAnswered) {
        // A second reply after we confirmed the first changes nothing: taking it for a
        // crossing would leave both sides waiting for the other.
        rendezvousLog(s, "Ignored a further punch reply from %s", rendezvousAddressText(from).c_str());
        return;
    }
    s.peerAddress = from;
    s.localAddress = ownAddress(s.socket);
    s.peerId = m.senderId;
    s.peerName = m.name;
    s.peerKey = m.senderKey;
    s.punchAnswered = true;
    // The plain case: our punch was answered and we had answered none. This side takes mode 0, and
    // the confirmation makes the peer take mode 1. No null entry is needed, because the send
    // thread finds the path made right after sending the confirmation.
    s.serverMode = 0;
    RendezvousPunchConfirm confirm;
    confirm.token = s.sessionToken;
    queueMessage(s, encodeRendezvous(confirm), from, m.senderKey);
}

void onKeepaliveAck(RendezvousSession& s, const RendezvousBytes&, const sockaddr_storage&)
{
    // The type byte is all that counts here, so nothing is decoded. This restarts the clock that
    // the keepalive thread checks.
    s.lastAnswerMs = rendezvousNowMs();
}

void onPunchConfirm(RendezvousSession& s, const RendezvousBytes& plain, const sockaddr_storage& from)
{
    RendezvousPunchConfirm m;
    if (!decodeRendezvous(plain, m))
        return;
    // A confirmation answers our punch reply; without one it confirms nothing, and
    // taking it would give this side mode 1 whatever the peer decided.
    if (!s.replyQueued) {
        rendezvousLog(s, "Ignored a punch confirmation from %s that answers no reply of ours",
                      rendezvousAddressText(from).c_str());
        return;
    }
    s.serverMode = 1;
    // Set before confirmationSent is read. The send thread does the reverse, setting its own flag
    // and then testing this one, so the later of the two finds the path made. Only if our reply
    // has already gone out does that thread need waking.
    s.peerConfirmed = true;
    if (s.confirmationSent)
        pushMessage(*s.queue, nullptr);
}

void onWrongPin(RendezvousSession& s, const RendezvousBytes& plain, const sockaddr_storage&)
{
    // Only reported to the owner; the session goes on and can be asked for another peer.
    RendezvousWrongPin m;
    if (decodeRendezvous(plain, m) && s.callbacks.wrongPin)
        s.callbacks.wrongPin(m.peerId, m.peerPin, s.userData);
}

struct DatagramHandler {
    std::uint8_t type;
    // Only the rendezvous server sends these; from anyone else they would make this side
    // punch arbitrary addresses or drop a listed server.
    bool serverOnly;
    void (*handle)(RendezvousSession&, const RendezvousBytes&, const sockaddr_storage&);
};

// Types without an entry, such as a repeated RDV_REGISTER_ACK, are logged and ignored by the
// dispatcher.
constexpr DatagramHandler kDatagramHandlers[] = {
    {RDV_PEER_ENDPOINTS, true, onPeerEndpoints}, {RDV_PUNCH, false, onPunch},
    {RDV_PUNCH_REPLY, false, onPunchReply},      {RDV_KEEPALIVE_ACK, true, onKeepaliveAck},
    {RDV_PUNCH_CONFIRM, false, onPunchConfirm},  {RDV_WRONG_PIN, true, onWrongPin},
};

void handOver(RendezvousSession& s)
{
    // The socket goes over to the callback, which must close it in the end. Without a callback it
    // is closed here, since the session thread forgets the descriptor either way. The keys in this
    // path object are wiped when the callback returns, so whoever needs them longer has to copy
    // them during the call.
    RendezvousPath path;
    path.socket = s.socket;
    path.peerAddress = s.peerAddress;
    path.localAddress = s.localAddress;
    path.peerId = s.peerId;
    path.peerName = rendezvousNameText(s.peerName);
    path.ownKey = s.ownKey;
    path.peerKey = s.peerKey;
    path.serverMode = s.serverMode;
    rendezvousLog(s, "Rendezvous path to %s made, server mode %u", rendezvousAddressText(s.peerAddress).c_str(),
                  static_cast<unsigned>(s.serverMode));
    if (s.callbacks.connectionAvailable)
        s.callbacks.connectionAvailable(path, s.userData);
    else
        ::close(s.socket);
    mbedtls_platform_zeroize(path.ownKey.data(), path.ownKey.size());
    mbedtls_platform_zeroize(path.peerKey.data(), path.peerKey.size());
}

// Runs one registered session's three worker threads to their end.
void runWorkers(RendezvousSession* s)
{
    WorkerThread send, receive, keepalive;
    ThreadStart started = send.start([s] { rendezvousSendThread(s); });
    if (started)
        started = receive.start([s] { rendezvousReceiveThread(s); });
    if (started)
        started = keepalive.start([s] { rendezvousKeepaliveThread(s); });
    if (!started) {
        rendezvousLog(*s, "Cannot start a rendezvous thread: %s", started.refusal.c_str());
        s->failed = true;
    }
    receive.join();
    keepalive.join();
    pushMessage(*s->queue, nullptr);
    send.join();
}

} // namespace

QueuedRendezvousMessage::~QueuedRendezvousMessage()
{
    // Runs for sent, failed and flushed messages alike, so no key or plaintext stays behind in
    // freed memory.
    mbedtls_platform_zeroize(key.data(), key.size());
    mbedtls_platform_zeroize(plain.data(), plain.size());
}

std::unique_ptr<RendezvousQueue> createMessageQueue()
{
    return std::make_unique<RendezvousQueue>();
}

void pushMessage(RendezvousQueue& queue, std::unique_ptr<QueuedRendezvousMessage> message)
{
    queue.put(std::move(message));
}

void flushMessageQueue(RendezvousQueue& queue)
{
    queue.clear();
}

void rendezvousLog(const RendezvousSession& session, const char* format, ...)
{
    if (!session.callbacks.log)
        return;
    // Longer texts are cut to 1023 characters and a zero byte.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    session.callbacks.log(text, session.userData);
}

std::string rendezvousAddressText(const sockaddr_storage& address)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        // The brackets separate the colons of the address from the one before the port.
        std::string text = "[";
        text += host;
        text += "]:";
        text += std::to_string(ntohs(in6->sin6_port));
        return text;
    }
    return "(unknown)";
}

std::int64_t rendezvousNowMs()
{
    // The steady clock does not jump when the system time is set. Its values are good for
    // differences only, not as a time of day.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool rendezvousAnswerOverdue(std::int64_t sinceLastAnswerMs, std::chrono::milliseconds keepaliveInterval)
{
    // Overdue from one and a half intervals on, compared without fractions: with 10000 ms, 14999
    // gives 29998 against 30000 and is in time, while 15000 is overdue.
    return sinceLastAnswerMs * 2 >= keepaliveInterval.count() * 3;
}

bool sameRendezvousAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    // Compared field by field because bytes outside address and port may differ for the same
    // endpoint. Addresses of other families are unequal even to themselves, so a zeroed address
    // matches nothing.
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_addr.s_addr == y->sin_addr.s_addr && x->sin_port == y->sin_port;
    }
    if (a.ss_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0 && x->sin6_port == y->sin6_port;
    }
    return false;
}

void queueRendezvousConnect(RendezvousSession& session, const SkyReachId& peerId, const SkyReachPin& peerPin)
{
    RendezvousConnect m;
    // Token, server address and key come from the current registration, so this makes sense only
    // while the session is registered. A request still queued when the round ends is flushed.
    m.token = session.sessionToken;
    m.peerId = peerId;
    m.peerPin = peerPin;
    queueMessage(session, encodeRendezvous(m), session.serverAddress, session.ownKey);
}

void requestRendezvousStop(RendezvousSession& session)
{
    // The flag reaches the session, receive and keepalive threads at their next check; the null
    // entry is for the send thread alone.
    session.stopRequested = true;
    pushMessage(*session.queue, nullptr);
}

void handleRendezvousDatagram(RendezvousSession& s, const std::uint8_t* data, std::size_t length,
                              const sockaddr_storage& from)
{
    // Must come before the copy below, which reads exactly 90 bytes from data.
    if (length != kRendezvousMessageSize) {
        rendezvousLog(s, "Dropped a %zu-byte rendezvous datagram from %s", length, rendezvousAddressText(from).c_str());
        return;
    }
    RendezvousBytes cipher{};
    RendezvousBytes plain{};
    std::memcpy(cipher.data(), data, cipher.size());
    // Server and peers both encrypt with our own key, so one key opens all expected messages. What
    // does not decrypt is dropped without a log line.
    if (!decryptRendezvousMessage(s.ownKey, cipher, plain))
        return;
    for (const DatagramHandler& h : kDatagramHandlers) {
        if (h.type != plain[0])
            continue;
        // Decryption alone does not prove that the server sent this: our punches and replies give
        // the same key to peers. Hence the address test.
        if (h.serverOnly && !sameRendezvousAddress(from, s.serverAddress)) {
            rendezvousLog(s, "Dropped %s from %s: not the rendezvous server", rendezvousTypeName(h.type),
                          rendezvousAddressText(from).c_str());
        } else {
            h.handle(s, plain, from);
        }
        // A handled message can carry a peer's key or pin, so the plaintext is wiped once the
        // handler has taken what it needs.
        mbedtls_platform_zeroize(plain.data(), plain.size());
        return;
    }
    rendezvousLog(s, "Ignored a rendezvous message of type %u from %s", static_cast<unsigned>(plain[0]),
                  rendezvousAddressText(from).c_str());
}

void rendezvousSendThread(RendezvousSession* s)
{
    while (workersShouldRun(*s)) {
        std::unique_ptr<QueuedRendezvousMessage> m = s->queue->take();
        if (!m)
            break;
        RendezvousBytes cipher{};
        // A message that cannot be encrypted is dropped, and the loop condition is tested again.
        if (!encryptRendezvousMessage(m->key, m->plain, cipher))
            continue;
        const socklen_t len = m->destination.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        const ssize_t n = sendto(s->socket, cipher.data(), cipher.size(), MSG_NOSIGNAL,
                                 reinterpret_cast<const sockaddr*>(&m->destination), len);
        if (n != static_cast<ssize_t>(cipher.size())) {
            // Saved at once, because building the address text and logging may change errno.
            const int err = errno;
            const std::string to = rendezvousAddressText(m->destination);
            if (sameRendezvousAddress(m->destination, s->serverAddress)) {
                rendezvousLog(*s, "Sending to the rendezvous server at %s failed: %s", to.c_str(), std::strerror(err));
                s->failed = true;
            } else {
                // One unreachable peer endpoint must not end the session: the other
                // endpoint may still get through.
                rendezvousLog(*s, "Sending %s to %s failed: %s", rendezvousTypeName(m->plain[0]), to.c_str(),
                              std::strerror(err));
            }
            continue;
        }
        // Set only after a complete send, so a failed reply does not count as half of the path.
        // The type is read from the plaintext, as the datagram itself is encrypted.
        if (m->plain[0] == RDV_PUNCH_REPLY || m->plain[0] == RDV_PUNCH_CONFIRM)
            s->confirmationSent = true;
    }
}

void rendezvousReceiveThread(RendezvousSession* s)
{
    RendezvousBytes buf{};
    while (workersShouldRun(*s)) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        // MSG_TRUNC gives the datagram's real length, so a longer one is seen as such.
        const ssize_t n =
            recvfrom(s->socket, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) {
            // The socket's receive time-out ends up here; it is what lets the loop test the flags
            // while no datagrams arrive.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            rendezvousLog(*s, "Receiving from the rendezvous socket failed: %s", std::strerror(errno));
            s->failed = true;
            break;
        }
        handleRendezvousDatagram(*s, buf.data(), static_cast<std::size_t>(n), from);
    }
    mbedtls_platform_zeroize(buf.data(), buf.size());
}

void rendezvousKeepaliveThread(RendezvousSession* s)
{
    while (workersShouldRun(*s)) {
        // Waits first, so the first keepalive goes out one interval after registration.
        if (!waitInSteps(*s, s->timings.keepaliveInterval, [s] { return !workersShouldRun(*s); }))
            break;
        RendezvousKeepalive m;
        m.token = s->sessionToken;
        queueMessage(*s, encodeRendezvous(m), s->serverAddress, s->ownKey);
        // With a 10000 ms interval and no answers, the first check sees about 10000 ms and passes,
        // and the second sees about 20000 and ends the session. An answered keepalive restarts the
        // count.
        if (rendezvousAnswerOverdue(rendezvousNowMs() - s->lastAnswerMs, s->timings.keepaliveInterval)) {
            rendezvousLog(*s, "The rendezvous server at %s stopped answering",
                          rendezvousAddressText(s->serverAddress).c_str());
            s->failed = true;
        }
    }
}

void rendezvousSessionThread(RendezvousSession* s)
{
    s->socket = -1;
    while (!s->stopRequested) {
        if (!registerWithRendezvous(*s)) {
            // The pause keeps an unreachable server from being tried in a tight loop, and a stop
            // cuts it short.
            waitInSteps(*s, s->timings.retryDelay, [s] { return s->stopRequested.load(); });
            continue;
        }
        resetPathState(*s);
        // Registration counts as the first answer; an old value could make the first keepalive
        // check fail.
        s->lastAnswerMs = rendezvousNowMs();
        if (s->callbacks.registered)
            s->callbacks.registered(s->userData);
        runWorkers(s);
        // A leftover null entry would end the next round's send thread at once, and old messages
        // carry keys and tokens of the finished registration.
        flushMessageQueue(*s->queue);
        if (pathMade(*s)) {
            handOver(*s);
        } else {
            shutdown(s->socket, SHUT_RDWR);
            ::close(s->socket);
        }
        // In both branches the descriptor no longer belongs to the session.
        s->socket = -1;
        resetPathState(*s);
        mbedtls_platform_zeroize(s->ownKey.data(), s->ownKey.size());
        std::memset(&s->peerAddress, 0, sizeof s->peerAddress);
        std::memset(&s->localAddress, 0, sizeof s->localAddress);
        s->peerName = {};
        s->peerId = {};
        // Called after a hand-over as well as after a failure. Unless a stop was requested, the
        // loop then registers again with a new socket.
        if (s->callbacks.sessionEnded)
            s->callbacks.sessionEnded(s->userData);
    }
}

bool runRendezvousAttempt(RendezvousSession& session, const std::atomic<bool>& done, const std::atomic<bool>* ownerStop)
{
    WorkerThread thread;
    const ThreadStart started = thread.start([&session] { rendezvousSessionThread(&session); });
    if (!started) {
        rendezvousLog(session, "Cannot start the rendezvous session thread: %s", started.refusal.c_str());
        return false;
    }
    waitInSteps(session, session.timings.attemptTimeout,
                [&] { return done.load() || (ownerStop && ownerStop->load()); });
    const bool finished = done;
    if (!finished)
        requestRendezvousStop(session);
    thread.join();
    flushMessageQueue(*session.queue);
    return finished;
}
