#include "events/DeviceRecords.h"

std::optional<DeviceEvent> DeviceRecords::find(std::uint32_t address) const
{
    const auto it = byAddress_.find(address);
    if (it == byAddress_.end())
        return std::nullopt;
    return it->second->expand();
}

bool DeviceRecords::put(const DeviceEvent& record)
{
    return insert(record, records_.begin());
}

bool DeviceRecords::append(const DeviceEvent& record)
{
    return insert(record, records_.end());
}

bool DeviceRecords::insert(const DeviceEvent& record, Stored::const_iterator where)
{
    const auto known = byAddress_.find(record.address);
    if (known != byAddress_.end()) {
        *known->second = CompactDeviceRecord(record);
        return true;
    }
    if (records_.size() >= kMaxPerServer)
        return false;
    byAddress_.emplace(record.address, records_.emplace(where, record));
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
