#pragma once
// The device records of one server, newest first, found by address in
// constant time. A server decides how many records it sends, so the table
// keeps at most kMaxPerServer of them: a record for a new address beyond that
// is refused (the caller logs it once per connection).
//
// Threads: none of its own; guarded by whoever owns it (the application's
// connection-list lock).

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "events/DeviceEvent.h"

class DeviceRecords {
public:
    static constexpr std::size_t kMaxPerServer = 4096;

    using iterator = std::list<DeviceEvent>::iterator;
    using const_iterator = std::list<DeviceEvent>::const_iterator;

    DeviceRecords() = default;
    DeviceRecords(const DeviceRecords&) = delete;
    DeviceRecords& operator=(const DeviceRecords&) = delete;

    // The record with this address, or nullptr.
    DeviceEvent* find(std::uint32_t address);
    const DeviceEvent* find(std::uint32_t address) const;
    // Replaces the record of the address, or puts a new one first. False
    // (nothing changed) for a new address when the table is full.
    bool put(const DeviceEvent& record);
    // The same, but a new record goes last, as the oldest (for a table
    // built in list order).
    bool append(const DeviceEvent& record);
    // Removes the record of the address; false when there was none.
    bool erase(std::uint32_t address);

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    iterator begin() { return records_.begin(); }
    iterator end() { return records_.end(); }
    const_iterator begin() const { return records_.begin(); }
    const_iterator end() const { return records_.end(); }

private:
    bool insert(const DeviceEvent& record, const_iterator where);

    std::list<DeviceEvent> records_; // newest first
    std::unordered_map<std::uint32_t, iterator> byAddress_;
};
