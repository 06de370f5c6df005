#pragma once
// A server's answer to a port power switch (id 126).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class PortPowerControlAckPayload : public wxObject {
public:
    PortPowerControlAckPayload() = default;
    PortPowerControlAckPayload(const PortPowerControlAckPayload&) = default;
    PortPowerControlAckPayload& operator=(const PortPowerControlAckPayload&) = default;
    ~PortPowerControlAckPayload() override;

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::int32_t result = 0; // the server's result
};
