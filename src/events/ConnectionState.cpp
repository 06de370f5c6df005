#include "events/ConnectionState.h"

ConnectionState::ConnectionState() : connection(std::make_unique<ConnectionEvent>())
{
    osDeviceNames.max_load_factor(1.0f);
}

ConnectionState::ConnectionState(const ConnectionEvent& snapshot)
    : connection(std::make_unique<ConnectionEvent>(snapshot))
{
    osDeviceNames.max_load_factor(1.0f);
}

ConnectionState::~ConnectionState() = default;

std::optional<DeviceEvent> ConnectionState::findDevice(std::uint32_t address) const
{
    return devices.find(address);
}
