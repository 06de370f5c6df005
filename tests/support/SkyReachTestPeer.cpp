/*
 * Links one ENet client on a given UDP socket with a TCP server, acting towards the client as a
 * TLS server when a certificate is set. A single relay thread does the network work: client
 * packets pass through TLS, if on, into the TCP stream, and server bytes come back cut into frame
 * headers and frame data. Sockets and TLS state live in a Relay local to that thread and need no
 * lock. Callers exchange request flags, open and ended states and errors with it under lock_, and
 * a byte in a pipe cuts its poll short. A caller starts it once, waits for open or ended, then
 * stops it.
 */
#include "support/SkyReachTestPeer.h"

#include "support/FdIo.h"
#include "support/Subprocess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <enet/enet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace {

// 50 MiB (50 * 1024 * 1024). A header announcing more is not followed by a wait for data; exactly
// this length is still accepted.
constexpr std::uint32_t kFrameLimit = 52428800;

std::uint32_t le32(const std::uint8_t* p)
{
    // Each byte is widened before its shift, so a top byte of 0x80 or more cannot overflow a
    // signed int. Bytes 34 12 00 00 give 0x1234, which is 4660.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string tlsText(const char* what, int code)
{
    char text[200] = {};
    mbedtls_strerror(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// Everything the relay thread owns for one run.
struct Relay {
    // Owned; destroying it also closes the UDP socket placed in it.
    ENetHost* host = nullptr;
    // Belongs to host, so it is never freed here. Null until the connect event and again after a
    // disconnect, which makes sendPacket fail.
    ENetPeer* peer = nullptr;
    int tcp = -1;
    bool tls = false;
    bool handshakeDone = false;
    std::vector<std::uint8_t> tlsIn;      // received record bytes not yet consumed
    std::vector<std::uint8_t> fromServer; // TCP bytes not yet split into frames
    std::size_t pendingData = 0;          // data bytes of the current frame still to come

    // These structures point at one another once set up (ssl to conf, conf to the certificate, key
    // and drbg, drbg to entropy), and ssl also gets the Relay's own address, so a Relay must not
    // be copied or moved.
    mbedtls_ssl_context ssl;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;

    Relay()
    {
        // Every context is initialised even without TLS, because the destructor frees them all
        // whichever step the run ended at.
        mbedtls_ssl_init(&ssl);
        mbedtls_ssl_config_init(&conf);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
    }
    ~Relay()
    {
        // Users go before what they point to: ssl before conf, drbg before entropy.
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&cert);
        mbedtls_pk_free(&key);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
        if (tcp >= 0)
            ::close(tcp);
        if (host)
            enet_host_destroy(host);
    }

    // One reliable packet to the client.
    bool sendPacket(const std::uint8_t* data, std::size_t length)
    {
        if (!peer)
            return false;
        ENetPacket* p = enet_packet_create(data, length, ENET_PACKET_FLAG_RELIABLE);
        // ENet takes over the packet only when the send succeeds; after a refusal it is still ours
        // to destroy.
        if (!p || enet_peer_send(peer, 0, p) < 0) {
            if (p)
                enet_packet_destroy(p);
            return false;
        }
        return true;
    }

    static int bioSend(void* context, const unsigned char* data, std::size_t length)
    {
        // The library hands over one whole record per call: one packet each.
        return static_cast<Relay*>(context)->sendPacket(data, length) ? static_cast<int>(length)
                                                                      : MBEDTLS_ERR_NET_SEND_FAILED;
    }
    static int bioRecv(void* context, unsigned char* data, std::size_t length)
    {
        auto* self = static_cast<Relay*>(context);
        // Reporting an empty buffer as "want read" instead of end of stream lets the handshake or
        // read stop here and resume when the next packet has been added to tlsIn.
        if (self->tlsIn.empty())
            return MBEDTLS_ERR_SSL_WANT_READ;
        // The library may ask for fewer bytes than a packet brought, for example a record header
        // first; the rest stays at the front of tlsIn for the next call.
        const std::size_t n = std::min(length, self->tlsIn.size());
        std::memcpy(data, self->tlsIn.data(), n);
        self->tlsIn.erase(self->tlsIn.begin(), self->tlsIn.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }

    // Plain stream bytes toward the client, as TLS records or as they are.
    bool toClient(const std::uint8_t* data, std::size_t length)
    {
        if (!tls)
            return sendPacket(data, length);
        std::size_t done = 0;
        while (done < length) {
            // One call may take only part of the data, since a record has a maximum size, so large
            // frame data leaves as several records and thus several packets.
            const int r = mbedtls_ssl_write(&ssl, data + done, length - done);
            if (r <= 0)
                return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }

    bool writeTcp(const std::uint8_t* data, std::size_t length) { return writeAll(tcp, data, length); }

    // Splits what the server wrote into frame headers and frame data.
    bool forwardFrames()
    {
        // Alternates between two states: pendingData 0 means an 8-byte header comes next,
        // otherwise that many data bytes do. pendingData outlives the call, so a frame may arrive
        // over several TCP reads. "at" counts the bytes already sent on.
        std::size_t at = 0;
        for (;;) {
            if (pendingData > 0) {
                // With 100 bytes pending and 60 received, n is 60 and the loop ends; the 60 stay
                // in fromServer until the other 40 are there.
                const std::size_t n = std::min(pendingData, fromServer.size() - at);
                if (n == 0 || n < pendingData)
                    break; // the data leaves whole, as one write
                if (!toClient(fromServer.data() + at, n))
                    return false;
                at += n;
                pendingData = 0;
                continue;
            }
            if (fromServer.size() - at < 8)
                break;
            const std::uint32_t compressed = le32(&fromServer[at]);
            const std::uint32_t size = le32(&fromServer[at + 4]);
            if (!toClient(&fromServer[at], 8))
                return false;
            at += 8;
            // A non-zero compressed length is what follows on the wire; zero means the data comes
            // uncompressed at its full size. Lengths 40 and 100 give 40 data bytes, 0 and 100 give
            // 100. If both are 0, the next header follows directly.
            const std::uint32_t data = compressed ? compressed : size;
            // Garbage from a misbehaving server goes on as it is.
            pendingData = data > kFrameLimit ? 0 : data;
        }
        // Drops what was sent and keeps an incomplete header or frame at the front, where the next
        // TCP read is appended.
        fromServer.erase(fromServer.begin(), fromServer.begin() + static_cast<std::ptrdiff_t>(at));
        return true;
    }
};

// The host must be a dotted IPv4 address, as names are not resolved. fd is set even when the
// connection fails, and the caller has to close it.
bool connectTcp(const std::string& host, std::uint16_t port, int& fd)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

} // namespace

// Takes ownership of the socket. Both pipe ends are non-blocking, so a wake-up never blocks the
// caller and draining the pipe ends when it is empty.
SkyReachTestPeer::SkyReachTestPeer(int socket, const sockaddr_in& client, Options options)
    : socket_(socket), client_(client), options_(std::move(options))
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = fds[0];
        wakeWrite_ = fds[1];
    }
}

SkyReachTestPeer::~SkyReachTestPeer()
{
    // The thread must be joined first: it uses the pipe and may set socket_ to -1 when it hands
    // the socket to ENet.
    stop();
    if (socket_ >= 0)
        ::close(socket_);
    if (wakeRead_ >= 0)
        ::close(wakeRead_);
    if (wakeWrite_ >= 0)
        ::close(wakeWrite_);
}

bool SkyReachTestPeer::start()
{
    // joinable() is tested first so that socket_ is not read while the thread may be changing it.
    // After a run that gave the socket to ENet, socket_ is -1 and a second start is refused.
    if (thread_.joinable() || socket_ < 0)
        return false;
    thread_ = std::thread(&SkyReachTestPeer::relayThreadRoutine, this);
    return true;
}

bool SkyReachTestPeer::waitOpen(std::chrono::milliseconds timeout)
{
    // open_ stays set after the link ends. A run that fails early sets ended_ and not open_, so
    // this then waits out the whole timeout.
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [this] { return open_; });
}

bool SkyReachTestPeer::waitEnded(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

void SkyReachTestPeer::disconnect()
{
    {
        // The flag is set before the byte is written; the other way round, the thread could drain
        // the byte, find no request and go back to polling.
        std::lock_guard<std::mutex> lock(lock_);
        disconnectRequested_ = true;
    }
    const char x = 'd';
    (void)!::write(wakeWrite_, &x, 1);
}

void SkyReachTestPeer::stop()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopRequested_ = true;
    }
    // Wakes the poll so that the join below need not wait for its timeout. Calling stop again is
    // harmless, since the thread is then no longer joinable.
    const char x = 's';
    (void)!::write(wakeWrite_, &x, 1);
    if (thread_.joinable())
        thread_.join();
}

std::vector<std::string> SkyReachTestPeer::errors()
{
    std::lock_guard<std::mutex> lock(lock_);
    return errors_;
}

bool SkyReachTestPeer::makeCertificates(const std::string& dir)
{
    // Makes a self-signed CA, then a server key with its signing request, then the server
    // certificate signed by that CA. Each step reads files of the earlier ones, so the first
    // failure ends the run. The keys are left unencrypted (-nodes) because the relay thread loads
    // its key without a password.
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
         dir + "/ca.pem", "-days", "2", "-subj", "/CN=Test SkyReach CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr",
         "-subj", "/CN=skyreach-server"},
        {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2"},
    };
    for (const auto& step : steps) {
        if (Subprocess::run(step).exitCode != 0)
            return false;
    }
    return true;
}

void SkyReachTestPeer::relayThreadRoutine()
{
    // Also sets ended_, so waitEnded returns after a failure. It takes lock_ itself and must not
    // be called with that lock held.
    auto fail = [this](const std::string& why) {
        std::lock_guard<std::mutex> lock(lock_);
        errors_.push_back(why);
        ended_ = true;
        changed_.notify_all();
    };
    static std::once_flag once;
    // ENet's initialisation is global to the process, while several peers may run in it.
    std::call_once(once, [] { enet_initialize(); });

    Relay r;
    r.host = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!r.host)
        return fail("enet_host_create");
    // ENet has opened a socket of its own; it is replaced by the given one, so the client reaches
    // the port that socket is already bound to. Clearing socket_ keeps the destructor from closing
    // the descriptor a second time.
    enet_socket_destroy(r.host->socket);
    r.host->socket = socket_;
    socket_ = -1; // the host closes it
    enet_socket_set_option(r.host->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_get_address(r.host->socket, &r.host->address);
    r.host->mtu = options_.mtu;

    if (!connectTcp(options_.relayHost, options_.relayPort, r.tcp))
        return fail("cannot reach the relay endpoint");

    if (!options_.certFile.empty()) {
        r.tls = true;
        int rc = mbedtls_ctr_drbg_seed(&r.drbg, mbedtls_entropy_func, &r.entropy, nullptr, 0);
        if (rc == 0)
            rc = mbedtls_x509_crt_parse_file(&r.cert, options_.certFile.c_str());
        if (rc == 0)
            rc = mbedtls_pk_parse_keyfile(&r.key, options_.keyFile.c_str(), nullptr);
        if (rc == 0)
            rc = mbedtls_ssl_config_defaults(&r.conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                             MBEDTLS_SSL_PRESET_DEFAULT);
        if (rc == 0) {
            mbedtls_ssl_conf_rng(&r.conf, mbedtls_ctr_drbg_random, &r.drbg);
            rc = mbedtls_ssl_conf_own_cert(&r.conf, &r.cert, &r.key);
        }
        if (rc == 0)
            rc = mbedtls_ssl_setup(&r.ssl, &r.conf);
        if (rc != 0)
            return fail(tlsText("TLS server set-up", rc));
        mbedtls_ssl_set_bio(&r.ssl, &r, &Relay::bioSend, &Relay::bioRecv, nullptr);
    }

    if (options_.initiate) {
        ENetAddress to{};
        // ENet keeps the host in network byte order but the port in host order, so only the port
        // is converted.
        to.host = client_.sin_addr.s_addr;
        to.port = ntohs(client_.sin_port);
        if (!enet_host_connect(r.host, &to, 1, 0))
            return fail("enet_host_connect");
    }

    auto markOpen = [this] {
        std::lock_guard<std::mutex> lock(lock_);
        open_ = true;
        changed_.notify_all();
    };
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (stopRequested_)
                break;
            // A request made before the client has connected stays set and takes effect once there
            // is a peer.
            if (disconnectRequested_ && r.peer) {
                // This call resets the peer at once and raises no disconnect event, so peer and
                // ended_ are updated here.
                enet_peer_disconnect_now(r.peer, 0);
                r.peer = nullptr;
                disconnectRequested_ = false;
                ended_ = true;
                changed_.notify_all();
            }
        }
        ENetEvent ev;
        int got;
        // A zero timeout handles what is there without waiting; the waiting is left to the poll
        // below, which also watches the TCP socket and the pipe.
        while ((got = enet_host_service(r.host, &ev, 0)) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                r.peer = ev.peer;
                // Without TLS the link is usable now; with TLS it counts as open only after the
                // handshake.
                if (!r.tls)
                    markOpen();
            } else if (ev.type == ENET_EVENT_TYPE_RECEIVE && options_.silent) {
                // ENet still acknowledges these packets, so the link stays up while its data goes
                // nowhere. With TLS the handshake then never completes. The callback runs on this
                // thread without lock_.
                if (options_.onDropped)
                    options_.onDropped(ev.packet->dataLength);
                enet_packet_destroy(ev.packet);
            } else if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                const bool ok =
                    r.tls ? (r.tlsIn.insert(r.tlsIn.end(), ev.packet->data, ev.packet->data + ev.packet->dataLength),
                             true)
                          : r.writeTcp(ev.packet->data, ev.packet->dataLength);
                enet_packet_destroy(ev.packet);
                if (!ok)
                    return fail("relay write failed");
            } else if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
                r.peer = nullptr;
                std::lock_guard<std::mutex> lock(lock_);
                ended_ = true;
                changed_.notify_all();
            }
        }
        if (got < 0)
            return fail("enet_host_service");
        if (r.tls && r.peer) {
            if (!r.handshakeDone) {
                // Advances as far as the bytes in tlsIn allow and is called again each round until
                // it is done.
                const int rc = mbedtls_ssl_handshake(&r.ssl);
                if (rc == 0) {
                    r.handshakeDone = true;
                    markOpen();
                } else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
                    return fail(tlsText("TLS handshake", rc));
                }
            }
            // Reads until the library wants more input: one packet can complete several records,
            // and bytes already in tlsIn would not wake the poll.
            while (r.handshakeDone) {
                const int n = mbedtls_ssl_read(&r.ssl, buf.data(), buf.size());
                if (n > 0) {
                    if (!r.writeTcp(buf.data(), static_cast<std::size_t>(n)))
                        return fail("relay write failed");
                    continue;
                }
                if (n != MBEDTLS_ERR_SSL_WANT_READ && n != MBEDTLS_ERR_SSL_WANT_WRITE) {
                    // The client's close notification, or its link went away.
                    std::lock_guard<std::mutex> lock(lock_);
                    ended_ = true;
                    changed_.notify_all();
                }
                break;
            }
        }
        // Sending only queues packets; this puts handshake replies on the wire before the thread
        // sleeps.
        enet_host_flush(r.host);

        const bool relayReady = r.peer && (!r.tls || r.handshakeDone);
        // poll skips a descriptor of -1, so server bytes wait in the TCP socket until the client
        // can take them. The 20 ms limit brings the loop back to ENet, whose resends and pings
        // depend on regular service.
        pollfd fds[3] = {{r.host->socket, POLLIN, 0}, {wakeRead_, POLLIN, 0}, {relayReady ? r.tcp : -1, POLLIN, 0}};
        if (::poll(fds, 3, 20) < 0 && errno != EINTR)
            return fail("poll");
        if (fds[1].revents & POLLIN) {
            char drain[16];
            while (::read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        // POLLHUP is included so that recv also gets to report a closed connection.
        if (relayReady && (fds[2].revents & (POLLIN | POLLHUP))) {
            const ssize_t n = ::recv(r.tcp, buf.data(), buf.size(), 0);
            if (n <= 0) {
                // The server ended the session: the link goes with it.
                enet_peer_disconnect(r.peer, 0);
                enet_host_flush(r.host);
                ::close(r.tcp);
                // Keeps the destructor from closing it again and takes the socket out of later
                // polls. The loop goes on, so ENet can finish the disconnect, until stop is
                // called.
                r.tcp = -1;
                std::lock_guard<std::mutex> lock(lock_);
                ended_ = true;
                changed_.notify_all();
                continue;
            }
            r.fromServer.insert(r.fromServer.end(), buf.data(), buf.data() + n);
            if (!r.forwardFrames())
                return fail("relay to the client failed");
            enet_host_flush(r.host);
        }
    }
}
