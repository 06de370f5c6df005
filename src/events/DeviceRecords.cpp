/*
 * Keeps the records in a list, for their order, and a hash map from address to list iterator, for
 * lookup. Both must change together. The stored iterators stay valid because std::list moves no
 * other element on insertion or removal.
 */
#include "events/DeviceRecords.h"

DeviceEvent* DeviceRecords::find(std::uint32_t address)
{
    const auto it = byAddress_.find(address);
    return it == byAddress_.end() ? nullptr : &*it->second;
}

const DeviceEvent* DeviceRecords::find(std::uint32_t address) const
{
    const auto it = byAddress_.find(address);
    return it == byAddress_.end() ? nullptr : &*it->second;
}

bool DeviceRecords::put(const DeviceEvent& record)
{
    return insert(record, records_.begin());
}

bool DeviceRecords::append(const DeviceEvent& record)
{
    return insert(record, records_.end());
}

bool DeviceRecords::insert(const DeviceEvent& record, const_iterator where)
{
    // Known addresses are handled before the limit test, so a full table still takes updates; the
    // updated record keeps its place in the list.
    if (DeviceEvent* known = find(record.address)) {
        *known = record;
        return true;
    }
    if (records_.size() >= kMaxPerServer)
        return false;
    byAddress_.emplace(record.address, records_.insert(where, record));
    return true;
}

bool DeviceRecords::erase(std::uint32_t address)
{
    const auto it = byAddress_.find(address);
    if (it == byAddress_.end())
        return false;
    // The list element goes first, while the map entry still holds its iterator.
    records_.erase(it->second);
    byAddress_.erase(it);
    return true;
}
