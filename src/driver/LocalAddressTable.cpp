/*
 * Maps pairs of server address and connection id to small numbers by a linear search over one
 * fixed array, in which the number is the array index. Lookup and allocation share one hold of the
 * lock, so two threads asking for the same new pair get the same number. Zero can mean "none"
 * because the search starts at kFirstNumber.
 */
#include "driver/LocalAddressTable.h"

#include <wx/log.h>

std::uint8_t LocalAddressTable::compressAddress(std::uint32_t deviceAddress, std::uint32_t connectionId)
{
    std::lock_guard<std::mutex> lock(lock_);
    if (const unsigned taken = findLocked(deviceAddress, connectionId))
        return static_cast<std::uint8_t>(taken);
    unsigned firstFree = 0;
    // The lowest unused index wins: with 4 and 6 taken, a new pair gets 5.
    for (unsigned i = kFirstNumber; i <= kLastNumber && firstFree == 0; ++i) {
        if (entries_[i].free())
            firstFree = i;
    }
    if (firstFree == 0) {
        wxLogError("Internal error, out of addresses!");
        return 0;
    }
    entries_[firstFree] = {deviceAddress, connectionId};
    return static_cast<std::uint8_t>(firstFree);
}

LocalAddressTable::Entry LocalAddressTable::entry(std::uint8_t number) const
{
    // A std::uint8_t can hold 255, one past the last array index, so the range is checked before
    // the access.
    if (number < kFirstNumber || number > kLastNumber)
        return {};
    std::lock_guard<std::mutex> lock(lock_);
    return entries_[number];
}

std::uint8_t LocalAddressTable::numberOf(std::uint32_t deviceAddress, std::uint32_t connectionId) const
{
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<std::uint8_t>(findLocked(deviceAddress, connectionId));
}

unsigned LocalAddressTable::findLocked(std::uint32_t deviceAddress, std::uint32_t connectionId) const
{
    for (unsigned i = kFirstNumber; i <= kLastNumber; ++i) {
        const Entry& e = entries_[i];
        if (!e.free() && e.address == deviceAddress && e.connectionId == connectionId)
            return i;
    }
    return 0;
}

void LocalAddressTable::hold(std::uint8_t number)
{
    if (number < kFirstNumber || number > kLastNumber)
        return;
    std::lock_guard<std::mutex> lock(lock_);
    held_[number] = true;
}

unsigned LocalAddressTable::freeConnection(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(lock_);
    unsigned freed = 0;
    for (unsigned i = kFirstNumber; i <= kLastNumber; ++i) {
        Entry& e = entries_[i];
        // A held entry keeps its pair, so compressAddress() still finds the old number for it.
        if (!e.free() && e.connectionId == connectionId && !held_[i]) {
            e = {};
            ++freed;
        }
    }
    return freed;
}
