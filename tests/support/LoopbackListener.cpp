#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

LoopbackListener::LoopbackListener(int family, int backlog, std::uint16_t port) : family(family)
{
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_addr = in6addr_loopback;
        len = sizeof *in6;
    }
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd, backlog) == 0;
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0;
    this->port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

LoopbackListener::~LoopbackListener()
{
    for (int c : clients)
        ::close(c);
    if (fd >= 0)
        ::close(fd);
}

int LoopbackListener::connectClient()
{
    const int c = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (::connect(c, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(c);
        return -1;
    }
    clients.push_back(c);
    return c;
}

int LoopbackListener::accept()
{
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool LoopbackListener::pending(std::chrono::milliseconds wait) const
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}
