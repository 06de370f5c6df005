#include "connection/TcpConnector.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>
#include <wx/strconv.h>

namespace {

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
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

// Waits until a non-blocking connect has finished or failed, at most
// timeout (no limit when 0); false when the time ran out, the wait failed or
// givenUp turned true.
bool awaitWritable(int fd, std::uint32_t timeoutMs, const std::function<bool()>& givenUp)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (givenUp && givenUp())
            return false;
        int slice = 100;
        if (timeoutMs != 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            slice = static_cast<int>(std::min<long long>(left.count(), slice));
        }
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, slice);
        if (r > 0)
            return true;
        // An interrupted wait goes on for the time that is left.
        if (r < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

wxString TcpConnector::withoutBrackets(const wxString& host)
{
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]"))
        return host.Mid(1, host.length() - 2);
    return host;
}

int TcpConnector::connectPlain(const wxString& host, int port, std::chrono::milliseconds timeout, wxString& failure)
{
    const wxString portText = wxString::Format("%d", port);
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
        failure = wxString::Format("Error '%s' getaddrinfo failed for %s:%s", wxString(error.c_str(), wxConvLibc),
                                   shownHost, portText);
        return -1;
    }

    int fd = -1;
    for (const addrinfo* a = list; a && fd < 0; a = a->ai_next)
        fd = connectAddress(*a, timeout);
    freeaddrinfo(list);

    return fd;
}

// One address of the list: a connected blocking socket, or -1.
int TcpConnector::connectAddress(const addrinfo& address, std::chrono::milliseconds timeout)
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
            ok = errno == EINPROGRESS && awaitConnect(fd, timeout);
    }
    if (ok)
        ok = setBlocking(fd, true);
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int TcpConnector::netConnectWithTimeout(mbedtls_net_context* context, const char* host, const char* port, int protocol,
                                        std::uint32_t timeoutMs, const std::function<bool()>& givenUp)
{
    // As the library's own connect: a write to a closed connection must
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == MBEDTLS_NET_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_protocol = protocol == MBEDTLS_NET_PROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0)
        return MBEDTLS_ERR_NET_UNKNOWN_HOST;

    int result = MBEDTLS_ERR_NET_UNKNOWN_HOST;
    auto forget = [context] {
        ::close(context->fd);
        context->fd = -1;
    };
    for (const addrinfo* a = list; a; a = a->ai_next) {
        context->fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (context->fd < 0) {
            context->fd = -1;
            result = MBEDTLS_ERR_NET_SOCKET_FAILED;
            continue;
        }
        if (!setBlocking(context->fd, false)) {
            forget();
            result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            break;
        }
        if (::connect(context->fd, a->ai_addr, a->ai_addrlen) == 0) {
            result = 0;
            break;
        }
        if (errno == EINPROGRESS) {
            int error = 0;
            socklen_t length = sizeof error;
            if (awaitWritable(context->fd, timeoutMs, givenUp) &&
                getsockopt(context->fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error <= 0) {
                result = 0;
            } else {
                forget();
                result = MBEDTLS_ERR_NET_CONNECT_FAILED;
            }
            break;
        }
        forget();
        result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    freeaddrinfo(list);
    if (result == 0 && !setBlocking(context->fd, true)) {
        forget();
        result = MBEDTLS_ERR_NET_CONNECT_FAILED;
    }
    return result;
}
