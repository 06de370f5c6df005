#include "lookup/SkyReachLink.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void initializeLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { enet_initialize(); });
}

ENetAddress enetAddressOf(const sockaddr_storage& address)
{
    ENetAddress out{};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        out.host = in->sin_addr.s_addr;
        out.port = ntohs(in->sin_port);
    }
    return out;
}

} // namespace

void SkyReachLink::PacketDeleter::operator()(ENetPacket* packet) const
{
    // A received packet is no longer referenced by the host once it was dispatched,
    // so it is released without the host lock.
    enet_packet_destroy(packet);
}

SkyReachLink::SkyReachLink(int socket, const sockaddr_storage& localAddress, const sockaddr_storage& peerAddress,
                           Settings settings)
    : settings_(settings), localAddress_(localAddress), peerAddress_(peerAddress), socket_(socket)
{
    initializeLibraryOnce();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SkyReachLink::SkyReachLink(int socket, const sockaddr_storage& localAddress, const sockaddr_storage& peerAddress)
    : SkyReachLink(socket, localAddress, peerAddress, Settings())
{
}

SkyReachLink::~SkyReachLink()
{
    close();
    {
        std::lock_guard<std::mutex> lock(hostLock_);
        destroyHostLocked();
        // Never handed to a host (the link was not opened): still ours to close.
        if (socket_ >= 0)
            ::close(socket_);
        socket_ = -1;
    }
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
    current_.reset();
    queue_.clear();
}

bool SkyReachLink::createHost()
{
    // The library makes and binds a socket of its own; the path lives on the punched
    // socket, so that one replaces it before the host is used.
    ENetHost* host = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!host)
        return false;
    enet_socket_destroy(host->socket);
    host->socket = socket_;
    enet_socket_set_option(host->socket, ENET_SOCKOPT_NONBLOCK, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_BROADCAST, 1);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, settings_.socketBufferBytes);
    enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, settings_.socketBufferBytes);
    if (enet_socket_get_address(host->socket, &host->address) < 0)
        host->address = enetAddressOf(localAddress_);
    host->mtu = settings_.mtu;
    host->checksum = nullptr;
    host->maximumPacketSize = kMaximumPacketSize;
    std::lock_guard<std::mutex> lock(hostLock_);
    host_ = host;
    // The host closes the socket when it is destroyed.
    socket_ = -1;
    return true;
}

void SkyReachLink::destroyHostLocked()
{
    if (!host_)
        return;
    enet_host_destroy(host_);
    host_ = nullptr;
    peer_ = nullptr;
}

SkyReachLink::OpenResult SkyReachLink::open(bool initiate)
{
    if (socket_ < 0 || !createHost())
        return OpenResult::HostFailed;

    ENetPeer* pending = nullptr;
    if (initiate) {
        const ENetAddress to = enetAddressOf(peerAddress_);
        std::lock_guard<std::mutex> lock(hostLock_);
        pending = enet_host_connect(host_, &to, 1, 0);
        if (!pending) {
            destroyHostLocked();
            return OpenResult::NoPeerSlot;
        }
    }

    const auto deadline = Clock::now() + settings_.openTimeout;
    ENetEvent event{};
    bool connected = false;
    while (!closing_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        const int r = serviceFor(left, event);
        if (r < 0)
            break;
        if (r == 0)
            continue;
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
            enet_packet_destroy(event.packet);
        connected = event.type == ENET_EVENT_TYPE_CONNECT;
        break;
    }

    std::lock_guard<std::mutex> lock(hostLock_);
    if (!connected || !host_) {
        if (pending && host_)
            enet_peer_reset(pending);
        destroyHostLocked();
        return OpenResult::TimedOut;
    }
    peer_ = event.peer;
    return OpenResult::Open;
}

bool SkyReachLink::startService()
{
    std::lock_guard<std::mutex> lock(startLock_);
    if (closing_)
        return false;
    return static_cast<bool>(serviceThread_.start([this] { serviceThreadRoutine(); }));
}

int SkyReachLink::serviceFor(std::chrono::milliseconds limit, ENetEvent& event)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(hostLock_);
            if (!host_)
                return -1;
            // A zero time-out processes what arrived and sends what is due, never waits.
            const int r = enet_host_service(host_, &event, 0);
            if (r != 0)
                return r;
            fd = host_->socket;
        }
        if (closing_)
            return 0;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return 0;
        // Waiting happens without the lock, so senders are never held back by it. Only
        // this thread destroys the host, so the socket stays valid while it waits.
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            return -1;
        if (n > 0 && (fds[1].revents & POLLIN))
            return 0;
    }
}

void SkyReachLink::serviceThreadRoutine()
{
    while (!closing_) {
        ENetEvent event{};
        const int r = serviceFor(settings_.servicePeriod, event);
        if (r < 0)
            break;
        if (r == 0)
            continue;
        if (event.type == ENET_EVENT_TYPE_RECEIVE)
            queue_.put(PacketPtr(event.packet)); // the queue entry owns the packet
        else if (event.type == ENET_EVENT_TYPE_DISCONNECT)
            queue_.put(nullptr);
    }
    // Also when servicing failed: a reader must not wait for packets that can no
    // longer come. A second end marker is harmless, the reader stops at the first.
    queue_.put(nullptr);
    std::lock_guard<std::mutex> lock(hostLock_);
    destroyHostLocked();
}

void SkyReachLink::wake()
{
    if (wakeFd_ < 0)
        return;
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

void SkyReachLink::close()
{
    std::call_once(closeOnce_, [this] {
        queue_.put(nullptr);
        closing_ = true;
        wake();
    });
    // Taken under the lock, joined without it: the service thread never takes it.
    WorkerThread service;
    {
        std::lock_guard<std::mutex> lock(startLock_);
        service = std::move(serviceThread_);
    }
    service.join();
}

ssize_t SkyReachLink::send(const void* buffer, std::size_t length)
{
    std::lock_guard<std::mutex> lock(hostLock_);
    if (!host_ || !peer_)
        return 0;
    // Checked before the copy is made, so an oversize request allocates nothing.
    if (length > host_->maximumPacketSize) {
        errno = EMSGSIZE;
        return -1;
    }
    ENetPacket* packet = enet_packet_create(buffer, length, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) {
        errno = ENOMEM;
        return -1;
    }
    if (enet_peer_send(peer_, 0, packet) < 0) {
        enet_packet_destroy(packet);
        errno = ENOTCONN;
        return -1;
    }
    enet_host_flush(host_);
    return static_cast<ssize_t>(length);
}

ssize_t SkyReachLink::recv(void* buffer, std::size_t length, bool wait)
{
    if (ended_)
        return 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    PacketPtr packet;
    if (current_ && offset_ == 0) {
        // Kept by nextPacketSize and not read yet: as a packet just taken.
        packet = std::move(current_);
        holding_ = false;
    } else if (current_) {
        const std::size_t left = current_->dataLength - offset_;
        PacketPtr held = std::move(current_);
        holding_ = false;
        const std::size_t from = offset_;
        offset_ = 0;
        if (length != left) {
            errno = EMSGSIZE;
            return -1;
        }
        std::memcpy(out, held->data + from, length);
        return static_cast<ssize_t>(length);
    } else if (wait) {
        packet = queue_.take();
    } else {
        if (!queue_.tryTake(packet)) {
            errno = EAGAIN;
            return kWouldBlock;
        }
    }
    if (!packet) {
        ended_ = true;
        return 0;
    }
    if (length > packet->dataLength) {
        errno = EMSGSIZE;
        return -1;
    }
    std::memcpy(out, packet->data, length);
    if (length < packet->dataLength) {
        current_ = std::move(packet);
        offset_ = length;
        holding_ = true;
    }
    return static_cast<ssize_t>(length);
}

std::size_t SkyReachLink::nextPacketSize()
{
    if (ended_)
        return 0;
    if (!current_) {
        PacketPtr packet = queue_.take();
        if (!packet) {
            ended_ = true;
            return 0;
        }
        current_ = std::move(packet);
        offset_ = 0;
        holding_ = true;
    }
    return current_->dataLength - offset_;
}

bool SkyReachLink::waitReadable(std::chrono::milliseconds timeout)
{
    if (ended_ || holding_)
        return true;
    if (timeout.count() > 0)
        return queue_.waitForEntry(timeout);
    // The close queues the end marker, which ends this wait too.
    while (!queue_.waitForEntry(std::chrono::milliseconds(1000))) {
        if (closing_)
            return true;
    }
    return true;
}

bool SkyReachLink::isOpen() const
{
    std::lock_guard<std::mutex> lock(hostLock_);
    return peer_ != nullptr;
}
