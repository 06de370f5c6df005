#pragma once
// The bridge's local device numbers: each attached device, keyed by (server
// address, connection id), gets a number from 4 to 254, which the platform
// driver hands to the kernel as the device id and reads back from every
// request. An all-zero entry is unused; 0 to 3 are reserved. An entry lives until its
// connection closes, so a device attached again gets its old number; an
// entry a kernel device may still hold (its detach failed) is never freed.
// Every method takes the table's own lock; any thread may call them.

#include <array>
#include <cstdint>
#include <mutex>

class LocalAddressTable {
public:
    static constexpr unsigned kFirstNumber = 4;
    static constexpr unsigned kLastNumber = 254;

    struct Entry {
        std::uint32_t address = 0;
        std::uint32_t connectionId = 0;
        bool free() const { return address == 0 && connectionId == 0; }
    };

    // The number of the pair, allocated on first use; 0 when every number is
    // taken (logged as "Internal error, out of addresses!").
    std::uint8_t compressAddress(std::uint32_t deviceAddress, std::uint32_t connectionId);
    // The entry of a local number (an empty entry for a free or invalid one).
    Entry entry(std::uint8_t number) const;
    // The number of a pair that has one, 0 otherwise; allocates nothing.
    std::uint8_t numberOf(std::uint32_t deviceAddress, std::uint32_t connectionId) const;
    // Frees every entry of the connection but the held ones; how many were freed.
    unsigned freeConnection(std::uint16_t connectionId);
    // Keeps the entry of a number for good: the kernel may still have a
    // device of that number, whose requests must never reach another server.
    void hold(std::uint8_t number);

private:
    // The number taken by that device, 0 when none; lock_ held.
    unsigned findLocked(std::uint32_t deviceAddress, std::uint32_t connectionId) const;

    mutable std::mutex lock_;
    std::array<Entry, 255> entries_{};
    std::array<bool, 255> held_{};
};
