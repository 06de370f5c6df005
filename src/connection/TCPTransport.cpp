#include "connection/TCPTransport.h"

#include "base/HostAndPort.h"
#include "connection/KeyPasswordCache.h"
#include "connection/TcpConnector.h"
#include "connection/TlsClientSession.h"
#include "connection/TransportOwner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sockios.h>
#include <mbedtls/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>

namespace {

// The version wxPlatformInfo reports, read through the same call it uses,
// which also works before the application object exists.
int defaultReceiveFlags()
{
    int major = 0;
    int minor = 0;
    wxGetOsVersion(&major, &minor);
    return major == 5 && minor == 1 ? 0 : MSG_WAITALL;
}

} // namespace

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool useTLS)
    : TCPTransport(socket, application, host, port, useTLS, AcceptedTls())
{
}

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool useTLS,
                           const AcceptedTls& acceptedTls)
    : Transport(application, host, port, useTLS), socket_(socket), abandon_(acceptedTls.abandon),
      tlsReadTimeout_(acceptedTls.readTimeout), tlsRepeatReadTimeout_(acceptedTls.repeatReadTimeout),
      receiveFlags_(defaultReceiveFlags())
{
    useTlsStream(tls_);
    mbedtls_net_init(&net_);
    if (useTLS && socket >= 0) {
        // The TLS stream runs over the accepted socket itself.
        net_.fd = socket;
        setupPassedInSecureSocket();
    }
    // The listener's stop concerns the set-up only: the connection outlives
    // its listener, and the flag may go with it.
    abandon_ = nullptr;
}

TCPTransport::~TCPTransport()
{
    // No other thread can use the transport any more.
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        if (net_.fd == socket_)
            net_.fd = -1;
        socket_ = -1;
    }
    freeSSL();
    // A TLS socket that freeSSL had no state for.
    if (net_.fd >= 0)
        mbedtls_net_free(&net_);
}

wxString TCPTransport::getName() const
{
    return "TCPTransport";
}

bool TCPTransport::isClosed()
{
    std::lock_guard<std::mutex> lock(socketLock_);
    return socket_ == -1;
}

wxString TCPTransport::connect()
{
    // The port text would be cut (to 16 bits by the address lookup, to five
    // digits for TLS) and name another service.
    if (!isTcpPort(getPort()))
        return wxString::Format("Port %d of %s is outside 1-65535; not connected", getPort(), getHost());
    return usesTLS() ? connectSSL() : connectNormal();
}

wxString TCPTransport::connectNormal()
{
    wxString failure;
    const int fd = TcpConnector::connectPlain(getHost(), getPort(), connectTimeout_, failure);
    if (fd < 0 && !failure.empty())
        return failure;
    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(socketLock_);
        // A close that came while connecting wins: the new socket is dropped.
        if (!closing_ && socket_ < 0) {
            socket_ = fd;
            return wxString();
        }
        ::close(fd);
    }
    return wxString::Format("Could not connect to %s:%d", getHost(), getPort());
}

int TCPTransport::acquireSocket(bool forTls)
{
    std::lock_guard<std::mutex> lock(socketLock_);
    const int fd = usesTLS() ? net_.fd : socket_;
    if (shutDown_ || (closing_ && !forTls) || fd < 0)
        return -1;
    ++users_;
    return fd;
}

void TCPTransport::releaseSocket()
{
    const int saved = errno;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        --users_;
    }
    socketIdle_.notify_all();
    errno = saved;
}

bool TCPTransport::isClosing()
{
    std::lock_guard<std::mutex> lock(socketLock_);
    return closing_;
}

int TCPTransport::close()
{
    // The TLS reads and writes learn of the close before their waits are
    // given up, so they end as closed rather than failed.
    TlsClientSession* tls = usesTLS() ? tls_.markClosing() : nullptr;
    {
        std::lock_guard<std::mutex> lock(socketLock_);
        closing_ = true;
    }
    socketIdle_.notify_all();
    // The close notification goes out while the socket still works; it
    // does not wait for a server that takes nothing.
    if (tls)
        tls->sendCloseNotify();

    std::unique_lock<std::mutex> lock(socketLock_);
    // With TLS the stream's socket (connect's own, or the accepted one) is
    // shut down too, so that no reader stays blocked on it.
    const int fd = usesTLS() ? net_.fd : socket_;
    if (fd < 0)
        return -1;
    // Shutting down wakes every recv and send blocked on the socket; the
    // descriptor itself is closed only when none of them is still inside a
    // system call with it, so its number cannot be reused under them. The
    // TLS release later finds it closed and leaves it alone.
    shutDown_ = true;
    ::shutdown(fd, SHUT_RDWR);
    socketIdle_.wait(lock, [this] { return users_ == 0; });
    const int r = ::close(fd);
    if (socket_ == fd)
        socket_ = -1;
    if (net_.fd == fd)
        net_.fd = -1;
    return r;
}

ssize_t TCPTransport::recv(void* buffer, std::size_t length)
{
    return receive(buffer, length, receiveFlags_);
}

ssize_t TCPTransport::recvAvailable(void* buffer, std::size_t length)
{
    return receive(buffer, length, 0);
}

ssize_t TCPTransport::receive(void* buffer, std::size_t length, int flags)
{
    for (int attempt = 1;; ++attempt) {
        const int fd = acquireSocket();
        if (fd < 0) {
            // Closed: reads end as on a socket that was shut down.
            if (isClosing())
                return 0;
            errno = ENOTCONN;
            return -1;
        }
        const ssize_t r = ::recv(fd, buffer, length, flags);
        releaseSocket();
        if (r != -1 || errno != ENOBUFS || attempt >= kNoBufferAttempts)
            return r;
        {
            std::unique_lock<std::mutex> lock(socketLock_);
            if (socketIdle_.wait_for(lock, noBufferRetryDelay_, [this] { return closing_; }))
                return 0;
        }
        wxLogError("tcp recv unable to allocate buffer, you are running out of resources!");
    }
}

ssize_t TCPTransport::send(const void* buffer, std::size_t length, bool more)
{
    const int fd = acquireSocket();
    if (fd < 0) {
        errno = isClosing() ? EPIPE : ENOTCONN;
        return -1;
    }
    const ssize_t r = ::send(fd, buffer, length, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    releaseSocket();
    return r;
}

ssize_t TCPTransport::sendTwo(const void* first, std::size_t firstLength, const void* second, std::size_t secondLength,
                              bool more)
{
    const int fd = acquireSocket();
    if (fd < 0) {
        errno = isClosing() ? EPIPE : ENOTCONN;
        return -1;
    }
    iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
    msghdr message{};
    message.msg_iov = firstLength ? parts : parts + 1;
    message.msg_iovlen = firstLength ? 2 : 1;
    const ssize_t r = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    releaseSocket();
    return r;
}

bool TCPTransport::hasRoomFor(std::size_t bytes)
{
    constexpr std::size_t kMargin = 4096;
    const int fd = acquireSocket();
    if (fd < 0)
        return false;
    int buffer = 0;
    socklen_t length = sizeof buffer;
    int unsent = 0;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) == 0 &&
                       ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && buffer > 0 && unsent >= 0;
    releaseSocket();
    // The buffer's accounting counts overhead too: twice the bytes is taken.
    return known && 2 * (std::size_t(unsent) + bytes) + kMargin <= std::size_t(buffer);
}

int TCPTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    TransportOwner* owner = getConnection();
    if (!owner || !(owner->getState() & 1))
        return ENOTCONN;
    const int fd = acquireSocket();
    if (fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    const int r = ::getpeername(fd, address, length);
    releaseSocket();
    return r;
}

// ---------------------------------------------------------------- TLS

wxString TCPTransport::tlsStepFailure(const wxString& prefix, const char* step, int code) const
{
    return wxString::Format("%sError -0x%04x %s %s:%d, %s", prefix, TlsClientSession::codeNumber(code), step, getHost(),
                            getPort(), TlsClientSession::errorText(code));
}

bool TCPTransport::tlsGivenUp()
{
    return isClosing() || (abandon_ && abandon_->load());
}

wxString TCPTransport::openTls(const wxString& prefix, std::function<wxString()> bringSocket)
{
    TlsStream::Plan plan;
    plan.preparation.application = getApplication();
    plan.preparation.host = getHost();
    plan.preparation.port = getPort();
    plan.preparation.hostEntries = true;
    plan.preparation.peerText = wxString::Format("to %s:%d", getHost(), getPort());
    plan.preparation.passwordCache = &KeyPasswordCache::tcpTransportCache();
    // Given up when the transport closes or its listener stops: the main
    // thread may then be the one waiting for this thread.
    plan.preparation.requestPassword = [this] { return TlsStream::askKeyPassword([this] { return tlsGivenUp(); }); };
    plan.readTimeout = tlsReadTimeout_;
    plan.repeatReadTimeout = tlsRepeatReadTimeout_;
    plan.link = this;
    plan.seeded = std::move(bringSocket);
    plan.stepFailure = [this, &prefix](TlsStream::Step step, int code) {
        switch (step) {
        case TlsStream::Step::Seed:
            return tlsStepFailure(prefix, "calling ssl entropy seed when connect to", code);
        case TlsStream::Step::Configure:
            return tlsStepFailure(prefix, "setting ssl config defaults when connecting to", code);
        case TlsStream::Step::SetUp:
            return tlsStepFailure(prefix, "calling ssl setup when connecting to", code);
        case TlsStream::Step::Handshake:
            break;
        }
        return tlsStepFailure(prefix, "during SSL handshake when connecting to", code);
    };
    return tls_.open(plan);
}

wxString TCPTransport::connectSSL()
{
    return openTls("", [this] {
        char port[6] = {}; // at most 5 digits
        std::snprintf(port, sizeof port, "%d", getPort());
        const std::string host = TcpConnector::withoutBrackets(getHost()).utf8_string();
        mbedtls_net_context connected;
        mbedtls_net_init(&connected);
        int r = TcpConnector::netConnectWithTimeout(&connected, host.c_str(), port, MBEDTLS_NET_PROTO_TCP,
                                                    static_cast<std::uint32_t>(connectTimeout_.count()),
                                                    [this] { return isClosing(); });
        if (r != 0)
            return tlsStepFailure("", "calling ssl net connect to", r);
        r = mbedtls_net_set_block(&connected);
        if (r != 0) {
            mbedtls_net_free(&connected);
            return tlsStepFailure("", "setting ssl blocking when connect to", r);
        }
        std::lock_guard<std::mutex> lock(socketLock_);
        // A close that came while connecting wins: the new socket is dropped.
        if (closing_ || net_.fd >= 0) {
            mbedtls_net_free(&connected);
            return tlsStepFailure("", "calling ssl net connect to", MBEDTLS_ERR_NET_CONNECT_FAILED);
        }
        net_.fd = connected.fd;
        return wxString();
    });
}

void TCPTransport::setupPassedInSecureSocket()
{
    const wxString prefix = "Reverse SSL ";
    const wxString failure = openTls(prefix, [this, &prefix] {
        const int r = mbedtls_net_set_block(&net_);
        return r != 0 ? tlsStepFailure(prefix, "setting ssl blocking when connect to", r) : wxString();
    });
    if (!failure.empty())
        wxLogMessage("%s", failure);
}

void TCPTransport::freeSSL()
{
    if (!usesTLS())
        return;
    Transport::freeSSL();
    std::lock_guard<std::mutex> lock(socketLock_);
    // Connect's own socket, unless close has closed it already; an accepted
    // socket is the transport's and is closed once, by close or destruction.
    if (net_.fd >= 0 && net_.fd != socket_)
        mbedtls_net_free(&net_);
}

// ---------------------------------------------------------------- TLS link
// The session's I/O over the stream's socket: never waiting inside send and
// receive, waiting in short steps so that a close or an abandoned set-up is
// noticed at once.

int TCPTransport::tlsLinkSend(const unsigned char* data, std::size_t length)
{
    const int fd = acquireSocket(true);
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    const ssize_t r = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int e = errno;
    releaseSocket();
    if (r >= 0)
        return static_cast<int>(r);
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    if (e == EPIPE || e == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_SEND_FAILED;
}

int TCPTransport::tlsLinkRecv(unsigned char* data, std::size_t length)
{
    const int fd = acquireSocket(true);
    if (fd < 0)
        return MBEDTLS_ERR_NET_INVALID_CONTEXT;
    const ssize_t r = ::recv(fd, data, length, MSG_DONTWAIT);
    const int e = errno;
    releaseSocket();
    if (r >= 0)
        return static_cast<int>(r);
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (e == EPIPE || e == ECONNRESET)
        return MBEDTLS_ERR_NET_CONN_RESET;
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int TCPTransport::tlsLinkWait(bool forWrite, std::chrono::milliseconds timeout)
{
    const int gaveUp = forWrite ? MBEDTLS_ERR_NET_SEND_FAILED : MBEDTLS_ERR_NET_RECV_FAILED;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const int fd = acquireSocket(true);
    if (fd < 0)
        return gaveUp;
    int result = 0;
    for (;;) {
        if (tlsGivenUp()) {
            result = gaveUp;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        // Ready, or failed: the next send or receive tells which.
        if (r > 0 || (r < 0 && errno != EINTR)) {
            result = 1;
            break;
        }
    }
    releaseSocket();
    return result;
}
