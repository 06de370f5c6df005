#pragma once
// The records of the devices the bridge has attached to the virtual host
// controller: the port, the descriptor block of the server's bind
// acknowledgement, the current configuration and a cache of endpoint kinds
// found in the descriptors. Receive threads look endpoint kinds up; the
// transmit thread adds and removes records and changes the configuration.
// Every method takes the table's lock; any thread may call them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

struct AttachedDevice {
    static constexpr std::size_t kDescriptorBlockSize = 65553;

    std::uint32_t port = 0;
    // Device descriptor (18 bytes), then the configurations back to back;
    // always kDescriptorBlockSize bytes, zero past what the server sent.
    std::vector<std::uint8_t> descriptors = std::vector<std::uint8_t>(kDescriptorBlockSize);
    std::uint32_t configuration = 1;
    std::map<std::uint8_t, std::uint8_t> endpointTypes; // endpoint address -> pipe type
};

class AttachedDeviceTable {
public:
    // Pipe types in Linux numbering.
    static constexpr int kPipeIsochronous = 0;
    static constexpr int kPipeInterrupt = 1;
    static constexpr int kPipeBulk = 3;

    struct Key {
        std::uint32_t address = 0;
        std::uint16_t connectionId = 0;
        bool operator<(const Key& o) const
        {
            return address != o.address ? address < o.address : connectionId < o.connectionId;
        }
    };

    // A record with the port and the descriptor block copied from the bytes
    // given (at most kDescriptorBlockSize; the rest stays zero).
    static std::unique_ptr<AttachedDevice> make(std::uint32_t port, std::span<const std::uint8_t> block);

    // Stores the record, replacing any with the same key.
    void insert(const Key& key, std::unique_ptr<AttachedDevice> device);
    std::unique_ptr<AttachedDevice> remove(const Key& key);
    std::optional<std::uint32_t> port(const Key& key) const;
    std::size_t size() const;
    // The keys of every record, or of those of one connection.
    std::vector<Key> keys() const;
    std::vector<Key> keysOf(std::uint16_t connectionId) const;
    // The pipe type of an endpoint of the device's current configuration,
    // from the cache or the descriptors; -1 when there is no record or no
    // such endpoint.
    int pipeType(const Key& key, std::uint8_t endpointAddress);
    // False when there is no record. A changed configuration empties the
    // endpoint cache.
    bool setConfiguration(const Key& key, std::uint32_t configuration);
    std::optional<std::uint32_t> configuration(const Key& key) const;

    // The walk over a descriptor block: the configuration whose
    // bConfigurationValue matches, then its endpoint descriptor with the
    // address. It never leaves the block or the configuration's wTotalLength,
    // and a zero length ends it. -1 when nothing matches.
    static int findPipeType(std::span<const std::uint8_t> block, std::uint32_t configuration,
                            std::uint8_t endpointAddress);

private:
    mutable std::mutex lock_;
    std::map<Key, std::unique_ptr<AttachedDevice>> devices_;
};
