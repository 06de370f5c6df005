#pragma once
// A device node that belongs to a used device (ids 105, 113, 115, 118, 129, 132).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <array>
#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class OsDeviceBoundEventPayload : public wxObject {
public:
    OsDeviceBoundEventPayload() = default;
    OsDeviceBoundEventPayload(const OsDeviceBoundEventPayload&) = default;
    OsDeviceBoundEventPayload& operator=(const OsDeviceBoundEventPayload&) = default;
    ~OsDeviceBoundEventPayload() override;

    std::uint16_t connectionId = 0;
    std::uint32_t address = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString osDeviceName; // tty node the kernel made for the device (ttyACM...)
    wxString serverName;
    std::uint32_t parentHubAddress = 0;
    std::array<std::uint8_t, 16> parentHubContainerID{};
    std::uint8_t parentHubContainerIDPrefix = 0;
    std::uint8_t parentHubPort = 0;
};
