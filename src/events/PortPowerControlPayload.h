#pragma once
// Switches the power of a device's port (id 1).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class PortPowerControlPayload : public wxObject {
public:
    PortPowerControlPayload() = default;
    PortPowerControlPayload(const PortPowerControlPayload&) = default;
    PortPowerControlPayload& operator=(const PortPowerControlPayload&) = default;
    ~PortPowerControlPayload() override;

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::uint8_t powerOn = 0; // 1 on, 0 off
};
