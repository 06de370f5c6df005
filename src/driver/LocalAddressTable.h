#pragma once
// The bridge's local device numbers: the pair (device address on its server,
// connection id) of every device the bridge has attached gets a number from
// 4 to 254, which the platform driver hands to the kernel as the device id
// and reads back from every request. An entry whose two words are both 0 is
// free; numbers 0 to 3 are never handed out. An entry lives until its
// connection closes, so a device attached again gets its old number.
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
    // Frees every entry of the connection; how many were freed.
    unsigned freeConnection(std::uint16_t connectionId);
    // Frees one entry (for tests of reuse).
    void freeNumber(std::uint8_t number);

private:
    mutable std::mutex lock_;
    std::array<Entry, 255> entries_{};
};
