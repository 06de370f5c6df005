#pragma once
// The device records of one server, newest first, found by address in
// constant time. A server decides how many records it sends, so the table
// keeps at most kMaxPerServer of them: a record for a new address beyond that
// is refused (the caller logs it once per connection). The records are kept
// compact (CompactDeviceRecord); find and iteration hand out DeviceEvent
// copies, so a change is made by put, never through a found record.
//
// Threads: none of its own; guarded by whoever owns it (the application's
// connection-list lock).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>

#include "events/CompactDeviceRecord.h"
#include "events/DeviceEvent.h"

class DeviceRecords {
public:
    static constexpr std::size_t kMaxPerServer = 4096;

    // Walks the records newest first; each step gives a DeviceEvent copy.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = DeviceEvent;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = DeviceEvent;

        const_iterator() = default;
        explicit const_iterator(std::list<CompactDeviceRecord>::const_iterator at) : at_(at) {}
        DeviceEvent operator*() const { return at_->expand(); }
        const_iterator& operator++()
        {
            ++at_;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return at_ != other.at_; }

    private:
        std::list<CompactDeviceRecord>::const_iterator at_;
    };
    using iterator = const_iterator;

    DeviceRecords() = default;
    DeviceRecords(const DeviceRecords&) = delete;
    DeviceRecords& operator=(const DeviceRecords&) = delete;

    // A copy of the record with this address, or nothing.
    std::optional<DeviceEvent> find(std::uint32_t address) const;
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
    const_iterator begin() const { return const_iterator(records_.begin()); }
    const_iterator end() const { return const_iterator(records_.end()); }

private:
    using Stored = std::list<CompactDeviceRecord>;
    bool insert(const DeviceEvent& record, Stored::const_iterator where);

    Stored records_; // newest first
    std::unordered_map<std::uint32_t, Stored::iterator> byAddress_;
};
