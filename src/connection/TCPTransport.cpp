#include "connection/TCPTransport.h"

#include "connection/TransportOwner.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/utils.h>
#include <wx/strconv.h>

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

// A hardware address: 17 characters with ':' at 2, 5, 8, 11 and 14.
bool looksLikeMacAddress(const wxString& host)
{
    if (host.length() != 17)
        return false;
    for (std::size_t i : {2u, 5u, 8u, 11u, 14u})
        if (host[i] != ':')
            return false;
    return true;
}

// The host as the resolver wants it: "[::1]" names the address ::1.
wxString withoutBrackets(const wxString& host)
{
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]"))
        return host.Mid(1, host.length() - 2);
    return host;
}

std::string toMultibyte(const wxString& text)
{
    const wxScopedCharBuffer buf = text.mb_str(wxConvLibc);
    return buf.data() ? std::string(buf.data(), buf.length()) : std::string();
}

bool setBlocking(int fd, bool blocking)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return false;
    return fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Waits until a non-blocking connect has finished, at most timeout; true
// when it succeeded.
bool awaitConnect(int fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        int error = 0;
        socklen_t len = sizeof error;
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
}

} // namespace

TCPTransport::TCPTransport(int socket, Application* application, const wxString& host, int port, bool useTLS)
    : Transport(application, host, port, useTLS), socket_(socket), receiveFlags_(defaultReceiveFlags())
{
    if (useTLS && socket >= 0)
        setupPassedInSecureSocket();
}

TCPTransport::~TCPTransport()
{
    // No other thread can use the transport any more.
    if (socket_ >= 0) {
        ::shutdown(socket_, SHUT_RDWR);
        ::close(socket_);
        socket_ = -1;
    }
    freeSSL();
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
    return usesTLS() ? connectSSL() : connectNormal();
}

wxString TCPTransport::connectNormal()
{
    const wxString portText = wxString::Format("%d", getPort());
    const wxString& host = getHost();
    std::string error;
    addrinfo* list = nullptr;

    if (looksLikeMacAddress(host)) {
        wxLogMessage("Looking up server by MAC not yet supported on this platform");
        error = "MAC error";
    } else {
        addrinfo hints{};
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        const int r = getaddrinfo(toMultibyte(withoutBrackets(host)).c_str(), portText.mb_str(), &hints, &list);
        if (r != 0) {
            error = gai_strerror(r);
            list = nullptr;
        }
    }
    if (!list) {
        wxString shownHost = host;
        shownHost.Replace("%", "%%");
        return wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString(error.c_str(), wxConvLibc),
                                shownHost, portText);
    }

    int fd = -1;
    for (const addrinfo* a = list; a && fd < 0; a = a->ai_next)
        fd = connectAddress(*a);
    freeaddrinfo(list);

    if (fd >= 0) {
        std::lock_guard<std::mutex> lock(socketLock_);
        // A close that came while connecting wins: the new socket is dropped.
        if (!closing_ && socket_ < 0) {
            socket_ = fd;
            return wxString();
        }
        ::close(fd);
    }
    return wxString::Format("Could not connect to %s:%d", host, getPort());
}

// One address of the list: a connected blocking socket, or -1.
int TCPTransport::connectAddress(const addrinfo& address)
{
    // Close-on-exec: hook commands and module loading run through the shell
    // and must not inherit server connections.
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        const int e = errno;
        if (e == ENFILE || e == EMFILE)
            wxLogMessage("Out of file descriptors when creating socket in TCP transport, error %d", e);
        else if (e == ENOBUFS || e == ENOMEM)
            wxLogMessage("No memory is available when creating stock in TCP transport, error %d", e);
        return -1;
    }
    const int one = 1;
    bool ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 && setBlocking(fd, false);
    if (ok) {
        if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0)
            ok = errno == EINPROGRESS && awaitConnect(fd, connectTimeout_);
    }
    if (ok)
        ok = setBlocking(fd, true);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int TCPTransport::acquireSocket()
{
    std::lock_guard<std::mutex> lock(socketLock_);
    if (closing_ || socket_ < 0)
        return -1;
    ++users_;
    return socket_;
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
    std::unique_lock<std::mutex> lock(socketLock_);
    closing_ = true;
    socketIdle_.notify_all();
    // (The TLS close notification goes here once the TLS client is in place.)
    if (socket_ < 0)
        return -1;
    // Shutting down wakes every recv and send blocked on the socket; the
    // descriptor itself is closed only when none of them is still inside a
    // system call with it, so its number cannot be reused under them.
    ::shutdown(socket_, SHUT_RDWR);
    socketIdle_.wait(lock, [this] { return users_ == 0; });
    const int r = ::close(socket_);
    socket_ = -1;
    return r;
}

ssize_t TCPTransport::recv(void* buffer, std::size_t length)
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
        const ssize_t r = ::recv(fd, buffer, length, receiveFlags_);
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

std::int32_t TCPTransport::getLastSSLError()
{
    return lastSSLError_;
}

// ---------------------------------------------------------------- TLS
// Until the TLS client is in place a TLS transport cannot be set up: the
// connect fails with the library's "feature unavailable" code in the text
// of a failed TLS set-up, and reads and writes fail with that code.

wxString TCPTransport::tlsUnavailableText(const char* prefix) const
{
    char text[256] = {};
    mbedtls_strerror(MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, text, sizeof text);
    return wxString::Format("%sError -0x%04x calling ssl setup when connecting to %s:%d, %s", prefix,
                            -MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE, getHost(), getPort(), wxString::FromUTF8(text));
}

wxString TCPTransport::connectSSL()
{
    return tlsUnavailableText("");
}

void TCPTransport::setupPassedInSecureSocket()
{
    wxLogMessage("%s", tlsUnavailableText("Reverse SSL "));
}

ssize_t TCPTransport::sslRead(void*, std::size_t)
{
    if (isClosing())
        return 0;
    lastSSLError_ = MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

ssize_t TCPTransport::sslWrite(const void*, std::size_t)
{
    if (isClosing())
        return 0;
    lastSSLError_ = MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
    return MBEDTLS_ERR_SSL_FEATURE_UNAVAILABLE;
}

wxString TCPTransport::getPeerCertificateInfo()
{
    return wxString();
}

void TCPTransport::freeSSL()
{
}
