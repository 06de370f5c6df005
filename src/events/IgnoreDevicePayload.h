#pragma once
// A device to ignore (ids 72, 73).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class IgnoreDevicePayload : public SerializablePayload {
public:
    IgnoreDevicePayload() = default;
    IgnoreDevicePayload(const IgnoreDevicePayload&) = default;
    IgnoreDevicePayload& operator=(const IgnoreDevicePayload&) = default;
    ~IgnoreDevicePayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const IgnoreDevicePayload& o) const
    {
        return idVendor == o.idVendor && idProduct == o.idProduct && connectionId == o.connectionId &&
               deviceSerial == o.deviceSerial && qualifyBySerial == o.qualifyBySerial;
    }

    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    std::uint16_t connectionId = 0;
    wxString deviceSerial;
    bool qualifyBySerial = false; // only the device with this serial is meant
};
