#pragma once
// Sets a device's nickname (id 25).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class SetDeviceNicknamePayload : public SerializablePayload {
public:
    SetDeviceNicknamePayload() = default;
    SetDeviceNicknamePayload(const SetDeviceNicknamePayload&) = default;
    SetDeviceNicknamePayload& operator=(const SetDeviceNicknamePayload&) = default;
    ~SetDeviceNicknamePayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const SetDeviceNicknamePayload& o) const
    {
        return address == o.address && connectionId == o.connectionId && idVendor == o.idVendor &&
               idProduct == o.idProduct && deviceSerial == o.deviceSerial && nickname == o.nickname;
    }

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    wxString deviceSerial;
    wxString nickname; // the new nickname
};
