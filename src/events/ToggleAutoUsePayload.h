#pragma once
// Switches an auto-use rule (ids 49 to 52).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class ToggleAutoUsePayload : public SerializablePayload {
public:
    ToggleAutoUsePayload() = default;
    ToggleAutoUsePayload(const ToggleAutoUsePayload&) = default;
    ToggleAutoUsePayload& operator=(const ToggleAutoUsePayload&) = default;
    ~ToggleAutoUsePayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const ToggleAutoUsePayload& o) const
    {
        return serverSerial == o.serverSerial && serverName == o.serverName &&
               serverInterfaceName == o.serverInterfaceName && idProduct == o.idProduct && idVendor == o.idVendor &&
               address == o.address && connectionId == o.connectionId && state == o.state;
    }

    wxString serverSerial;
    wxString serverName;
    wxString serverInterfaceName;
    std::uint16_t idProduct = 0;
    std::uint16_t idVendor = 0;
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::uint8_t state = 0; // the device state as its record holds it
};
