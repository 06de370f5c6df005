#pragma once
// The kernel's usbip requests that the bridge has forwarded to a server and
// that wait for its answer. A request is keyed by the connection and device
// it was sent to and by its usbip sequence number: the kernel counts
// sequence numbers per virtual hub, so two devices on different hubs may
// use the same number, and an answer is taken only by the request of its
// own connection and device. Each entry keeps the channel its reply goes
// to. Every method takes the table's lock; any thread may call them.

#include "driver/UsbipChannel.h"
#include "driver/UsbipProtocol.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// One forwarded request, with what its reply needs.
struct PendingRequest {
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;         // as the request named it
    std::uint32_t remoteAddress = 0; // the device's address on its server
    std::uint16_t connectionId = 0;
    std::uint8_t sentType = 0; // the wire message type it became
    std::uint32_t direction = 0;
    std::uint32_t ep = 0;
    std::uint32_t flags = 0;
    std::uint32_t length = 0; // transfer_buffer_length: no reply may report more
    std::int32_t startFrame = 0;
    std::uint32_t packetCount = 0;
    std::int32_t interval = 0;
    std::array<std::uint8_t, 8> setup{};                    // wire order
    std::vector<usbip::IsoPacketDescriptor> isoDescriptors; // host order, one per packet
    std::shared_ptr<UsbipChannel> channel;
};

class PendingRequestTable {
public:
    struct Key {
        std::uint16_t connectionId = 0;
        std::uint32_t remoteAddress = 0;
        std::uint32_t seqnum = 0;
        bool operator==(const Key&) const = default;
    };

    static Key keyOf(const PendingRequest& r) { return {r.connectionId, r.remoteAddress, r.seqnum}; }

    // False (and the request dropped) when a request with the same key waits already.
    bool store(std::unique_ptr<PendingRequest> request);
    // The channel of a waiting request, null when none waits.
    std::shared_ptr<UsbipChannel> channelOf(const Key& key);
    // Removes the request and hands it over; null when none waits. With a
    // channel, only a request of that channel is taken.
    std::unique_ptr<PendingRequest> take(const Key& key, const UsbipChannel* channel = nullptr);
    // Drops every request of a channel; how many.
    std::size_t discardChannel(const UsbipChannel* channel);
    std::size_t size() const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const
        {
            return std::hash<std::uint64_t>()((std::uint64_t(k.remoteAddress) << 32) ^ k.seqnum ^
                                              (std::uint64_t(k.connectionId) << 48));
        }
    };

    mutable std::mutex lock_;
    std::unordered_map<Key, std::unique_ptr<PendingRequest>, KeyHash> requests_;
};
