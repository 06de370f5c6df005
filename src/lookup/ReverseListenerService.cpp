#include "lookup/ReverseListenerService.h"

#include "connection/TCPTransport.h"
#include "host/Application.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

namespace {

wxString systemErrorText(int error)
{
    char buf[256] = {};
    const char* text = strerror_r(error, buf, sizeof buf);
    return wxString::FromUTF8(text ? text : "");
}

wxString resolverText(int code)
{
    return wxString(gai_strerror(code), wxConvLibc);
}

// Creates, binds and listens on one candidate; -1 when a step fails.
int listenOn(const addrinfo& candidate)
{
    const int fd = ::socket(candidate.ai_family, candidate.ai_socktype | SOCK_CLOEXEC, candidate.ai_protocol);
    if (fd < 0)
        return -1;
    const int zero = 0;
    const int one = 1;
    bool ok = true;
    if (candidate.ai_family != AF_INET)
        ok = setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0;
    ok = ok && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    ok = ok && ::bind(fd, candidate.ai_addr, candidate.ai_addrlen) == 0;
    ok = ok && ::listen(fd, 10) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

ReverseListenerService::ReverseListenerService(Application* app, const Kind& kind, const Options& options)
    : LookupService(app, kind.name, kind.description), kind_(kind), options_(options)
{
}

ReverseListenerService::~ReverseListenerService()
{
    // The owner stops the service first; a listener still running here is
    // stopped and joined so that it never outlives the object.
    std::lock_guard<std::mutex> guard(lock);
    stopRequested = true;
    worker.join();
}

void ReverseListenerService::start()
{
    std::lock_guard<std::mutex> guard(lock);
    if (!stopped)
        return;
    stopRequested = false;
    const ThreadStart started = worker.start([this] { lookupThreadRoutine(); });
    if (!started) {
        wxLogError("The %s cannot start: no thread for it (%s)", kind_.className, started.refusal.c_str());
        return;
    }
    stopped = 0;
}

void ReverseListenerService::stop()
{
    std::lock_guard<std::mutex> guard(lock);
    if (stopped)
        return;
    stopRequested = true;
    // Within one pass: the listener tests the request between passes, and a
    // TLS set-up in progress gives up when it is set.
    worker.join();
    stopped = 1;
}

void ReverseListenerService::refresh() {}

bool ReverseListenerService::isRunning()
{
    std::lock_guard<std::mutex> guard(lock);
    return !stopped;
}

void ReverseListenerService::lookupThreadRoutine()
{
    const int listener = setupTCPServer();
    if (listener < 0) {
        wxLogError("Failed to initialize the %s due to an error", kind_.className);
        return;
    }
    serveSockets(listener);
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    wxLogMessage("%s stopped", kind_.className);
}

int ReverseListenerService::setupTCPServer()
{
    const int port = application ? application->readInt(kind_.portKey, kind_.defaultPort) : kind_.defaultPort;
    const std::string portText = std::to_string(port);

    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // Port 0 gives the resolver no service at all, so it fails.
    const int resolved = getaddrinfo(nullptr, port == 0 ? nullptr : portText.c_str(), &hints, &list);
    if (resolved != 0) {
        wxLogMessage("Error '%s' trying to getaddrinfo for %sreverse socket server", resolverText(resolved),
                     kind_.textPart);
        return -1;
    }

    const addrinfo* first = list;
    if (options_.preferIPv6) {
        for (const addrinfo* a = list; a; a = a->ai_next) {
            if (a->ai_family == AF_INET6) {
                first = a;
                break;
            }
        }
    }
    int fd = -1;
    for (const addrinfo* a = first; a && fd < 0; a = a->ai_next) {
        fd = listenOn(*a);
        if (fd < 0)
            continue;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        char boundPort[32] = {};
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, nullptr, 0, boundPort, sizeof boundPort,
                        NI_NUMERICSERV) != 0) {
            ::close(fd);
            fd = -1;
            continue;
        }
        // Accepting never blocks: a client that is gone again between the
        // wake-up and the accept must not hold the listener (and a stop)
        // up until the next one comes.
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            ::close(fd);
            fd = -1;
            continue;
        }
        wxLogMessage("%s listening on port %s %s", kind_.className, wxString::FromAscii(boundPort),
                     bound.ss_family == AF_INET6 ? "(IPv6 dual-stack)" : "");
    }
    freeaddrinfo(list);
    return fd;
}

void ReverseListenerService::serveSockets(int listener)
{
    while (!stopRequested) {
        // poll in place of select: a descriptor number above FD_SETSIZE
        // would overrun select's set.
        pollfd p{listener, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(options_.passLength.count()));
        if (r == 0)
            continue;
        if (r < 0) {
            // A signal that lands on this thread is no failure of the socket.
            if (errno == EINTR)
                continue;
            wxLogError("Error selecting %sserver socket, error", kind_.textPart);
            return;
        }
        if (!(p.revents & POLLIN)) {
            wxLogError("Error selecting %sserver socket, error", kind_.textPart);
            return;
        }
        sockaddr_storage peer{};
        static_assert(sizeof peer >= 128);
        socklen_t peerLength = 128;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        if (fd < 0) {
            const int e = errno;
            // Nothing waiting after all (the client went away again), or a
            // signal: the listener goes on.
            if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED || e == EINTR)
                continue;
            wxLogError("Error %d for %sreverse socket accept", e, kind_.textPart);
            return;
        }

        char host[255] = {};
        char port[32] = {};
        const int named = getnameinfo(reinterpret_cast<sockaddr*>(&peer), peerLength, host, sizeof host, port,
                                      sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
        if (named != 0) {
            wxLogMessage("Error '%s' getting %sbound port info", resolverText(named), kind_.textPart);
            ::close(fd);
            continue;
        }
        const int one = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            const int e = errno;
            wxLogMessage("Error %d setting TCP_NODELAY for %sclient, %s", e, kind_.textPart, systemErrorText(e));
            ::close(fd);
            continue;
        }

        wxString hostText = wxString::FromAscii(host).Upper();
        // IPv4-mapped peer on the IPv6 socket: keep the plain IPv4 text.
        if (hostText.StartsWith("::FFFF:"))
            hostText.Replace("::FFFF:", "");
        long portNumber = 0;
        wxString::FromAscii(port).ToLong(&portNumber);

        TCPTransport::AcceptedTls tls;
        tls.abandon = &stopRequested;
        tls.readTimeout = options_.tlsReadTimeout;
        tls.repeatReadTimeout = options_.tlsRepeatReadTimeout;
        auto* transport = new TCPTransport(fd, application, hostText, static_cast<int>(portNumber), kind_.useTLS, tls);
        // A server that came in while the service was being stopped is
        // not announced: the connections are being closed, and one made
        // now would keep the stop waiting.
        if (stopRequested) {
            delete transport;
            break;
        }
        announceServer(transport, hostText);
    }
}
