/*
 * Gets one session registered by trying local addresses in turn, and for each of them the resolved
 * server addresses, until one pair succeeds. A single key pair and offer serve the whole attempt,
 * while each local address gets its own socket. With one server the order is fixed: clear offer,
 * clear key reply, shared secret, encrypted registration, encrypted answer. The session's key,
 * token, server address and socket are written only after an accepting answer, so a failed try
 * leaves them alone. The socket belongs to tryLocalAddress() until then and to the session
 * afterwards.
 */
#include "lookup/RendezvousRegistration.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mbedtls/platform_util.h>

#include "lookup/RendezvousCipher.h"
#include "lookup/RendezvousKeyAgreement.h"
#include "lookup/RendezvousSession.h"

namespace {

// Refused and NextServer differ in the server loop only: a refusal ends it for the current local
// address, while NextServer moves on to the next resolved address.
enum class ServerOutcome { Registered, Refused, NextServer };

bool isLoopbackOne(const in_addr& a)
{
    return a.s_addr == htonl(INADDR_LOOPBACK);
}

std::vector<in_addr> localAddressesOf(const RendezvousSession& s)
{
    // Addresses supplied by the owner replace the system's interface list but pass the same
    // loopback filter and limit.
    if (s.callbacks.localAddresses)
        return filterRendezvousLocalAddresses(s.callbacks.localAddresses(s.userData));
    ifaddrs* list = nullptr;
    // An empty list makes the registration fail without sending anything.
    if (getifaddrs(&list) != 0)
        return {};
    std::vector<in_addr> out = selectRendezvousLocalAddresses(list);
    freeifaddrs(list);
    return out;
}

int openBoundSocket(const in_addr& local)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = local;
    // Port 0 lets the kernel choose a free port; socketEndpoint() reads the choice back later.
    a.sin_port = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The caller owns the returned list and must free it with freeaddrinfo(). Null means that the name
// did not resolve. The AF_INET hint keeps IPv6 results out, which suits the IPv4 sockets opened
// above.
addrinfo* resolveServer(const RendezvousSession& s)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(s.serverHost.c_str(), s.serverPort.c_str(), &hints, &result) != 0)
        return nullptr;
    return result;
}

bool sendAll(int fd, const RendezvousBytes& bytes, const sockaddr_storage& to)
{
    // The length must fit the address family, not the size of sockaddr_storage, or the kernel may
    // reject the call.
    const socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), len) ==
           static_cast<ssize_t>(bytes.size());
}

// Waits until the deadline for one datagram. Returns its full length (the buffer holds
// at most 90 bytes of it), or -1 on time-out or a socket error.
ssize_t receiveBefore(int fd, std::int64_t deadlineMs, RendezvousBytes& buf, sockaddr_storage& from)
{
    for (;;) {
        // Computed anew in each round, so an interrupted or fruitless wait does not lengthen the
        // total: after 400 ms of a 1000 ms limit, the next poll gets 600.
        const std::int64_t left = deadlineMs - rendezvousNowMs();
        if (left <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
        // Zero is a valid result, an empty datagram, and is left to the callers' size check as
        // well.
        if (n >= 0)
            return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
}

// Waits for the key reply, which may come from any address; drops everything else.
bool receiveKeyReply(RendezvousSession& s, int fd, RendezvousKeyReply& reply, sockaddr_storage& from)
{
    // One deadline covers the whole wait, so a stream of unrelated datagrams cannot prolong it.
    const std::int64_t deadline = rendezvousNowMs() + s.timings.receiveTimeout.count();
    RendezvousBytes buf{};
    ssize_t n;
    while ((n = receiveBefore(fd, deadline, buf, from)) >= 0) {
        if (n != static_cast<ssize_t>(kRendezvousMessageSize)) {
            rendezvousLog(s, "Dropped a %zd-byte rendezvous datagram from %s", n, rendezvousAddressText(from).c_str());
            continue;
        }
        if (decodeRendezvous(buf, reply))
            return true;
        rendezvousLog(s, "Dropped a rendezvous message of type %u from %s while waiting for the key reply",
                      static_cast<unsigned>(buf[0]), rendezvousAddressText(from).c_str());
    }
    return false;
}

// Waits for the registration answer. It must come from where the key reply came from:
// the server address is fixed by then, and anyone else could only fake a refusal.
bool receiveRegisterAck(RendezvousSession& s, int fd, const sockaddr_storage& server, const RendezvousKey& key,
                        RendezvousRegisterAck& ack)
{
    const std::int64_t deadline = rendezvousNowMs() + s.timings.receiveTimeout.count();
    RendezvousBytes buf{};
    sockaddr_storage from{};
    ssize_t n;
    while ((n = receiveBefore(fd, deadline, buf, from)) >= 0) {
        const std::string fromText = rendezvousAddressText(from);
        if (n != static_cast<ssize_t>(kRendezvousMessageSize)) {
            rendezvousLog(s, "Dropped a %zd-byte rendezvous datagram from %s", n, fromText.c_str());
            continue;
        }
        // Tested before decryption, so that foreign datagrams cost no cipher work.
        if (!sameRendezvousAddress(from, server)) {
            rendezvousLog(s, "Dropped a rendezvous datagram from %s: not the rendezvous server", fromText.c_str());
            continue;
        }
        RendezvousBytes plain{};
        if (decryptRendezvousMessage(key, buf, plain) && decodeRendezvous(plain, ack))
            return true;
        rendezvousLog(s, "Dropped a rendezvous message of type %u from %s while waiting for the registration answer",
                      static_cast<unsigned>(plain[0]), fromText.c_str());
    }
    return false;
}

// Gives the address and the kernel-chosen port of the bound socket in host order. If the query
// fails, both stay 0.
Ipv4Endpoint socketEndpoint(int fd)
{
    sockaddr_storage own{};
    socklen_t len = sizeof own;
    Ipv4Endpoint e;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 && own.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&own);
        e.address = ntohl(in->sin_addr.s_addr);
        e.port = ntohs(in->sin_port);
    }
    return e;
}

void setReceiveTimeout(int fd, std::chrono::milliseconds timeout)
{
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder below a second goes into microseconds: 1500 ms becomes 1 s and 500000 us. A
    // timeval of zero would mean no time-out at all.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

ServerOutcome tryServer(RendezvousSession& s, const RendezvousKeyAgreement& keys, const RendezvousBytes& offer, int fd,
                        const addrinfo& ai)
{
    sockaddr_storage server{};
    // A copy is needed because the address is replaced below and outlives the resolver's list.
    std::memcpy(&server, ai.ai_addr, std::min<std::size_t>(ai.ai_addrlen, sizeof server));
    if (!sendAll(fd, offer, server))
        return ServerOutcome::NextServer;
    // Not for the waits below, which use poll(), but for the receive thread that later blocks on
    // this socket and has to wake up to see a stop.
    setReceiveTimeout(fd, s.timings.receiveTimeout);

    RendezvousKeyReply reply;
    // On success `server` becomes the address that actually answered, and everything after goes
    // there. The socket is shared by the servers tried from one local address, so a late reply
    // from an earlier one is accepted too; the key pair is the same, so the secret still fits.
    if (!receiveKeyReply(s, fd, reply, server))
        return ServerOutcome::NextServer;
    RendezvousKey ownKey{};
    const int rc = keys.computeSharedSecret(reply.publicValue, ownKey);
    if (rc != 0) {
        rendezvousLog(s, "Refused the public value of the rendezvous server at %s (error %d)",
                      rendezvousAddressText(server).c_str(), rc);
        return ServerOutcome::NextServer;
    }

    RendezvousRegister reg;
    // The token comes from the key reply and is returned in this registration; it becomes the
    // session token if the server accepts.
    reg.token = reply.token;
    reg.id = s.ownId;
    reg.pin = s.ownPin;
    reg.reserved = s.reserved;
    reg.mode = s.mode;
    reg.local = socketEndpoint(fd);
    RendezvousBytes plain = encodeRendezvous(reg);
    RendezvousBytes cipher{};
    const bool sent = encryptRendezvousMessage(ownKey, plain, cipher) && sendAll(fd, cipher, server);
    // The plaintext holds the id and pin, so it is wiped as soon as the send attempt is over,
    // whether it succeeded or not.
    mbedtls_platform_zeroize(plain.data(), plain.size());
    RendezvousRegisterAck ack;
    if (!sent || !receiveRegisterAck(s, fd, server, ownKey, ack)) {
        mbedtls_platform_zeroize(ownKey.data(), ownKey.size());
        return ServerOutcome::NextServer;
    }
    // Zero is the refusal code; other values count as acceptance and are passed on to the callback
    // unchanged.
    if (ack.result == 0) {
        mbedtls_platform_zeroize(ownKey.data(), ownKey.size());
        if (s.callbacks.registrationResult)
            s.callbacks.registrationResult(s.userData, ack.reserved, 0);
        return ServerOutcome::Refused;
    }
    // From here on the registration stands. The reserved bytes from the answer replace the
    // session's own and are sent back in its next registration.
    s.reserved = ack.reserved;
    s.ownKey = ownKey;
    mbedtls_platform_zeroize(ownKey.data(), ownKey.size());
    s.socket = fd;
    s.serverAddress = server;
    s.sessionToken = reply.token;
    if (s.callbacks.registrationResult)
        s.callbacks.registrationResult(s.userData, ack.reserved, ack.result);
    return ServerOutcome::Registered;
}

bool tryLocalAddress(RendezvousSession& s, const RendezvousKeyAgreement& keys, const RendezvousBytes& offer,
                     const in_addr& local)
{
    const int fd = openBoundSocket(local);
    if (fd < 0)
        return false;
    addrinfo* servers = resolveServer(s);
    ServerOutcome outcome = ServerOutcome::NextServer;
    for (const addrinfo* ai = servers; ai && outcome == ServerOutcome::NextServer; ai = ai->ai_next)
        outcome = tryServer(s, keys, offer, fd, *ai);
    if (servers)
        freeaddrinfo(servers);
    // The session now holds the descriptor, so it must stay open. On every other outcome it is
    // closed below, and the next local address starts with a fresh socket, even after a refusal.
    if (outcome == ServerOutcome::Registered)
        return true;
    ::close(fd);
    return false;
}

} // namespace

std::vector<in_addr> selectRendezvousLocalAddresses(const ifaddrs* list)
{
    std::vector<in_addr> out;
    for (const ifaddrs* i = list; i && out.size() < kRendezvousMaxLocalAddresses; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so this is tested before the family
        // is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if (!isLoopbackOne(a))
            out.push_back(a);
    }
    return out;
}

std::vector<in_addr> filterRendezvousLocalAddresses(const std::vector<in_addr>& addresses)
{
    std::vector<in_addr> out;
    for (const in_addr& a : addresses) {
        if (out.size() == kRendezvousMaxLocalAddresses)
            break;
        if (!isLoopbackOne(a))
            out.push_back(a);
    }
    return out;
}

bool registerWithRendezvous(RendezvousSession& s)
{
    // Set before the first early return, so a failure leaves no stale descriptor in the session.
    s.socket = -1;
    RendezvousKeyAgreement keys;
    int rc = keys.loadGroup();
    if (rc != 0) {
        rendezvousLog(s, "Error %d loading 22219 group", rc);
        return false;
    }
    // The group must be loaded first, and the public value exists only after this step. Each
    // registration attempt gets a new pair.
    rc = keys.generateKeyPair();
    if (rc != 0) {
        rendezvousLog(s, "Error %d generating public key", rc);
        return false;
    }
    RendezvousKeyOffer offer;
    rc = keys.writePublicValue(offer.publicValue);
    if (rc != 0) {
        rendezvousLog(s, "Error %d writing public key", rc);
        return false;
    }
    // The texts must fit the fixed fields that the protocol's other implementations use.
    if (s.serverHost.size() > kRendezvousMaxHostText || s.serverPort.size() > kRendezvousMaxPortText) {
        rendezvousLog(s, "The rendezvous server host or port text is too long");
        return false;
    }
    const RendezvousBytes offerBytes = encodeRendezvous(offer);
    for (const in_addr& local : localAddressesOf(s)) {
        // Checked between addresses so that a stop does not wait for every address's
        // time-outs.
        if (s.stopRequested)
            break;
        if (tryLocalAddress(s, keys, offerBytes, local))
            return true;
    }
    return false;
}
