/*
 * Opens two outgoing TCP connections and copies bytes between them on one thread that polls both
 * sockets and a wake pipe. start() connects, creates the pipe and the end signal, and only then
 * launches the copier, which uses all of them. Each direction ends separately, and the copier
 * raises the end flag when it leaves its loop, which is what waitForEnd() waits for. stop() wakes
 * the copier through the pipe and joins it before closing any descriptor, so the thread never
 * works on a closed or reused one.
 */
#include "support/TcpRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Shared between the copier, which sets ended under the lock, and waitForEnd(). It outlives stop()
// and is freed in the destructor, so the outcome can still be asked for after stopping.
struct TcpRelay::EndSignal {
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
};

namespace {

bool toAddress(const std::string& host, std::uint16_t port, sockaddr_storage& out, socklen_t& length)
{
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list)
        return false;
    std::memcpy(&out, list->ai_addr, list->ai_addrlen);
    length = list->ai_addrlen;
    freeaddrinfo(list);
    return true;
}

} // namespace

TcpRelay::~TcpRelay()
{
    stop();
    delete end_;
}

int TcpRelay::connectTo(const std::string& host, std::uint16_t port, const std::string& localAddress,
                        std::string& error)
{
    sockaddr_storage to{};
    socklen_t toLength = 0;
    if (!toAddress(host, port, to, toLength)) {
        error = "bad address " + host;
        return -1;
    }
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (!localAddress.empty()) {
        sockaddr_storage from{};
        socklen_t fromLength = 0;
        // Port 0 leaves the local port to the kernel, so just the address is fixed.
        if (!toAddress(localAddress, 0, from, fromLength) ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLength) != 0) {
            error = "cannot bind to " + localAddress + ": " + std::strerror(errno);
            ::close(fd);
            return -1;
        }
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength) != 0) {
        error = "connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    const int one = 1;
    // Small writes go out at once instead of being held back to be merged with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool TcpRelay::start(const std::string& serviceHost, std::uint16_t servicePort, const std::string& listenerHost,
                     std::uint16_t listenerPort, const std::string& localAddress, std::chrono::milliseconds timeout)
{
    service_ = connectTo(serviceHost, servicePort, std::string(), lastError_);
    if (service_ < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        listener_ = connectTo(listenerHost, listenerPort, localAddress, lastError_);
        if (listener_ >= 0)
            break;
        // Checked after an attempt, so at least one connect is made whatever the time-out. Giving
        // up also closes the service connection, leaving neither side open.
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(service_);
            service_ = -1;
            return false;
        }
        // A listener that is still starting: nothing signals it but its port.
        poll(nullptr, 0, 20);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        // Both sockets stay in their members here; stop() or the destructor closes them.
        lastError_ = "pipe";
        return false;
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    end_ = new EndSignal;
    copier_ = std::thread(&TcpRelay::copyThreadRoutine, this);
    return true;
}

void TcpRelay::copyThreadRoutine()
{
    // open[0]: service -> listener still copying; open[1]: listener -> service.
    bool open[2] = {true, true};
    const int from[2] = {service_, listener_};
    const int to[2] = {listener_, service_};
    char buffer[16384];
    while (open[0] || open[1]) {
        // A direction that has ended is left out (-1), so its hang-up does
        // not wake the loop again and again.
        pollfd fds[3] = {
            {wakeRead_, POLLIN, 0}, {open[0] ? from[0] : -1, POLLIN, 0}, {open[1] ? from[1] : -1, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // One byte from stop() ends the loop at once, even if both directions are still open.
        if (fds[0].revents)
            break;
        for (int d = 0; d < 2; ++d) {
            if (!open[d] || !fds[d + 1].revents)
                continue;
            const ssize_t n = ::recv(from[d], buffer, sizeof buffer, 0);
            bool ok = n > 0;
            // send may take only part of the data: of 1000 bytes it might accept 600, and the next
            // round sends the other 400 from buffer + 600. With n at 0 or below, ok is already
            // false and nothing is sent.
            for (ssize_t sent = 0; ok && sent < n;) {
                const ssize_t w = ::send(to[d], buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                ok = w > 0;
                sent += w > 0 ? w : 0;
            }
            // End of stream, a receive error and a failed send all end up here, and only this
            // direction closes. If the service finishes first, open[0] turns false and the
            // listener sees end of stream, while its own bytes still flow to the service through
            // open[1].
            if (!ok) {
                open[d] = false;
                ::shutdown(to[d], SHUT_WR);
                ::shutdown(from[d], SHUT_RD);
            }
        }
    }
    // Reached after a stop() or a poll failure too, so a waiter is released in those cases as
    // well.
    std::lock_guard<std::mutex> lock(end_->lock);
    end_->ended = true;
    end_->changed.notify_all();
}

bool TcpRelay::waitForEnd(std::chrono::milliseconds timeout)
{
    // Without an end signal no copier was ever started, so there is nothing to wait for.
    if (!end_)
        return true;
    std::unique_lock<std::mutex> lock(end_->lock);
    return end_->changed.wait_for(lock, timeout, [this] { return end_->ended; });
}

void TcpRelay::stop()
{
    if (copier_.joinable()) {
        const char c = 0;
        (void)::write(wakeWrite_, &c, 1);
        copier_.join();
    }
    // Resetting each descriptor to -1 lets the destructor call stop() again without closing
    // anything twice.
    for (int* fd : {&service_, &listener_, &wakeRead_, &wakeWrite_}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}
