/*
 * Keeps one record per attached device in a mutex-guarded map and answers endpoint kind questions
 * from the raw descriptor bytes. A record is built with make, handed over by insert and given back
 * to the caller by remove. pipeType looks in the record's cache first and otherwise walks the
 * descriptors through findPipeType, which needs no lock of its own. setConfiguration decides which
 * configuration that walk searches, so it also governs how long cached answers stay valid.
 */
#include "driver/AttachedDeviceTable.h"

#include <algorithm>

namespace {

constexpr std::size_t kFirstConfiguration = 18; // after the device descriptor
// Also the least that must remain in the block before a configuration's length and value bytes are
// read.
constexpr std::size_t kConfigurationHeader = 9;
constexpr std::uint8_t kDescEndpoint = 5;

// Only the low two bits give the transfer kind; the higher bits are masked off. For example 0x02
// gives kPipeBulk (3), and 0x03 gives kPipeInterrupt (1).
int pipeTypeOfAttributes(std::uint8_t bmAttributes)
{
    switch (bmAttributes & 3) {
    case 1:
        return AttachedDeviceTable::kPipeIsochronous;
    case 2:
        return AttachedDeviceTable::kPipeBulk;
    default: // control and interrupt
        return AttachedDeviceTable::kPipeInterrupt;
    }
}

int findInConfiguration(std::span<const std::uint8_t> config, std::uint8_t endpointAddress)
{
    std::size_t p = kConfigurationHeader;
    while (p + 2 <= config.size()) {
        const std::uint8_t length = config[p];
        // A zero length would leave p in place and loop forever.
        if (length == 0)
            return -1;
        // The address is at offset 2 and the attributes at offset 3, hence the check for four
        // bytes. The first match wins.
        if (config[p + 1] == kDescEndpoint && p + 4 <= config.size() && config[p + 2] == endpointAddress)
            return pipeTypeOfAttributes(config[p + 3]);
        p += length;
    }
    return -1;
}

} // namespace

std::unique_ptr<AttachedDevice> AttachedDeviceTable::make(std::uint32_t port, std::span<const std::uint8_t> block)
{
    auto d = std::make_unique<AttachedDevice>();
    d->port = port;
    std::copy_n(block.begin(), std::min(block.size(), AttachedDevice::kDescriptorBlockSize), d->descriptors.begin());
    return d;
}

int AttachedDeviceTable::findPipeType(std::span<const std::uint8_t> block, std::uint32_t configuration,
                                      std::uint8_t endpointAddress)
{
    std::size_t pos = kFirstConfiguration;
    while (pos + kConfigurationHeader <= block.size()) {
        // The total length is little-endian: bytes 0x20 0x00 give 32, so a configuration at 18 is
        // followed by one at 50.
        const std::size_t total = block[pos + 2] | (block[pos + 3] << 8);
        // The zero fill after the server's bytes reads as a zero total, which ends the walk there.
        if (total == 0)
            return -1;
        const std::size_t end = std::min(block.size(), pos + total);
        if (block[pos + 5] == configuration)
            return findInConfiguration(block.subspan(pos, end - pos), endpointAddress);
        pos += total;
    }
    return -1;
}

void AttachedDeviceTable::insert(const Key& key, std::unique_ptr<AttachedDevice> device)
{
    std::lock_guard<std::mutex> lock(lock_);
    devices_[key] = std::move(device);
}

std::unique_ptr<AttachedDevice> AttachedDeviceTable::remove(const Key& key)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = devices_.find(key);
    if (it == devices_.end())
        return nullptr;
    // Ownership leaves the map before the erase, so the record survives it and the caller decides
    // when it dies.
    std::unique_ptr<AttachedDevice> d = std::move(it->second);
    devices_.erase(it);
    return d;
}

std::optional<std::uint32_t> AttachedDeviceTable::port(const Key& key) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = devices_.find(key);
    if (it == devices_.end())
        return std::nullopt;
    return it->second->port;
}

std::size_t AttachedDeviceTable::size() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return devices_.size();
}

std::vector<AttachedDeviceTable::Key> AttachedDeviceTable::keys() const
{
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Key> out;
    for (const auto& [key, device] : devices_)
        out.push_back(key);
    return out;
}

// keys() takes and releases the lock itself; holding it here as well would deadlock. The filter
// then runs on the copy.
std::vector<AttachedDeviceTable::Key> AttachedDeviceTable::keysOf(std::uint16_t connectionId) const
{
    std::vector<Key> out = keys();
    std::erase_if(out, [&](const Key& k) { return k.connectionId != connectionId; });
    return out;
}

int AttachedDeviceTable::pipeType(const Key& key, std::uint8_t endpointAddress)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = devices_.find(key);
    if (it == devices_.end())
        return -1;
    AttachedDevice& d = *it->second;
    auto cached = d.endpointTypes.find(endpointAddress);
    if (cached != d.endpointTypes.end())
        return cached->second;
    // A failed search is not cached, so the next call walks the descriptors again.
    const int type = findPipeType(d.descriptors, d.configuration, endpointAddress);
    if (type >= 0)
        d.endpointTypes[endpointAddress] = static_cast<std::uint8_t>(type);
    return type;
}

bool AttachedDeviceTable::setConfiguration(const Key& key, std::uint32_t configuration)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = devices_.find(key);
    if (it == devices_.end())
        return false;
    AttachedDevice& d = *it->second;
    // Endpoint kinds found under another configuration may not hold under
    // this one (an endpoint address can be bulk in one, interrupt in the
    // next), so the cache starts afresh when the configuration changes.
    if (d.configuration != configuration)
        d.endpointTypes.clear();
    d.configuration = configuration;
    return true;
}

std::optional<std::uint32_t> AttachedDeviceTable::configuration(const Key& key) const
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = devices_.find(key);
    if (it == devices_.end())
        return std::nullopt;
    return it->second->configuration;
}
