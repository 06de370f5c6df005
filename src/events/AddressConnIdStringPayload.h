#pragma once
// A device and one text; the event id says what the text is (hook, nickname,
// password, custom event or a text passed on to the server).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class AddressConnIdStringPayload : public SerializablePayload {
public:
    AddressConnIdStringPayload() = default;
    AddressConnIdStringPayload(const AddressConnIdStringPayload&) = default;
    AddressConnIdStringPayload& operator=(const AddressConnIdStringPayload&) = default;
    ~AddressConnIdStringPayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const AddressConnIdStringPayload& o) const
    {
        return address == o.address && connectionId == o.connectionId && string == o.string;
    }

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    wxString string;
};
