#pragma once
// The reliable-UDP link of a SkyReach path: one ENet host with one peer and one
// channel over the already-punched UDP socket, its service thread and the queue of
// received packets that the reader takes from. Every send is one reliable packet on
// channel 0, flushed at once; every read hands out a whole packet or the exact
// remainder of one.
//
// Threads: the owning transport's connect thread calls open and startService; close may
// come from any thread at any time, even while open waits (it then gives up); send may
// be called from any thread, recv from one reader thread only, and the destructor once
// the link's users are done. A second close is harmless. Every call into the ENet host
// or peer runs under the host lock, which is never held while waiting for datagrams.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <enet/enet.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "base/BoundedQueue.h"
#include "base/WorkerThread.h"

class SkyReachLink {
public:
    // The link's settings; the defaults are those of the SkyReach service.
    struct Settings {
        std::uint32_t mtu = 900;
        std::chrono::milliseconds servicePeriod{1000};
        std::chrono::milliseconds openTimeout{3000};
        int socketBufferBytes = 262144;
    };

    enum class OpenResult {
        Open,       // the peer is connected and the service thread may start
        HostFailed, // the socket could not be taken over
        NoPeerSlot, // the host had no free peer for the connection
        TimedOut,   // no connect event within the open time-out
    };

    // Takes ownership of the punched socket; localAddress and peerAddress are IPv4.
    SkyReachLink(int socket, const sockaddr_storage& localAddress, const sockaddr_storage& peerAddress,
                 Settings settings);
    SkyReachLink(int socket, const sockaddr_storage& localAddress, const sockaddr_storage& peerAddress);
    // Closes the link when that has not happened; frees what the queue still holds.
    ~SkyReachLink();
    SkyReachLink(const SkyReachLink&) = delete;
    SkyReachLink& operator=(const SkyReachLink&) = delete;

    // Creates the host over the socket and opens the peer: with initiate, connects to
    // the peer address; otherwise waits for the peer to connect. On any failure the
    // host is destroyed, which closes the socket.
    OpenResult open(bool initiate);
    // Starts the service thread; false when it could not be started or the link is
    // already closing.
    bool startService();

    // One reliable packet holding a copy of the bytes: length on success, 0 without a
    // peer (never opened, or its host is gone), -1 when the packet cannot be queued.
    ssize_t send(const void* buffer, std::size_t length);
    // The next packet, or the rest of the one being read: length when it fits exactly
    // (or is a first piece of the next packet); 0 once the link has ended; -1 when the
    // request does not fit the packet boundaries (the packet is dropped). Without
    // wait, kWouldBlock when no packet is there yet. One reader thread only.
    ssize_t recv(void* buffer, std::size_t length, bool wait = true);
    static constexpr ssize_t kWouldBlock = -2;
    // Waits for the next packet (or the rest of the current one) and keeps it for
    // recv: its size, 0 once the link has ended. The reader thread only.
    std::size_t nextPacketSize();
    // Waits at most timeout (0: without limit) until recv has something to give: a
    // packet, the rest of one, or the end. Any thread.
    bool waitReadable(std::chrono::milliseconds timeout);
    // Ends the link: an end marker for a waiting reader, then the service thread is
    // woken and joined; it destroys the host and with it the socket.
    void close();

    bool isOpen() const;
    std::size_t maximumPacketSize() const { return kMaximumPacketSize; }
    const sockaddr_storage& peerAddress() const { return peerAddress_; }
    const sockaddr_storage& localAddress() const { return localAddress_; }

    // The library's packet size limit (its default).
    static constexpr std::size_t kMaximumPacketSize = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;

private:
    struct PacketDeleter {
        void operator()(ENetPacket* packet) const;
    };
    using PacketPtr = std::unique_ptr<ENetPacket, PacketDeleter>;
    // No bound: a put that waited would stall the service thread, which also
    // keeps the link alive, and a drop would break the byte stream.
    using PacketQueue = BoundedQueue<PacketPtr, Unweighed>;

    bool createHost();
    void destroyHostLocked();
    // One service period of at most `limit`: processes the host under the lock, waits
    // for datagrams without it. 1 with an event, 0 when the period passed (or a wake
    // came), -1 when servicing failed.
    int serviceFor(std::chrono::milliseconds limit, ENetEvent& event);
    void serviceThreadRoutine();
    void wake();

    Settings settings_;
    sockaddr_storage localAddress_{};
    sockaddr_storage peerAddress_{};

    mutable std::mutex hostLock_; // around host_ and peer_ and every use of them
    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    int socket_ = -1; // owned until the host takes it
    int wakeFd_ = -1; // eventfd that ends a service wait early

    std::atomic<bool> closing_{false};
    std::once_flag closeOnce_;
    // Around starting the service thread and taking it for the join: close may come
    // from the shutdown thread while the connect thread is still opening the link.
    std::mutex startLock_;
    WorkerThread serviceThread_;
    PacketQueue queue_;

    // The reader's own state; the flags are also read by waitReadable.
    PacketPtr current_;
    std::size_t offset_ = 0;
    std::atomic<bool> holding_{false}; // current_ is set
    std::atomic<bool> ended_{false};
};
