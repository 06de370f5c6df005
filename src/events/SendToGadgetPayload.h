#pragma once
// Sends to a gadget (id 154).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class SendToGadgetPayload : public SerializablePayload {
public:
    SendToGadgetPayload() = default;
    SendToGadgetPayload(const SendToGadgetPayload&) = default;
    SendToGadgetPayload& operator=(const SendToGadgetPayload&) = default;
    ~SendToGadgetPayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const SendToGadgetPayload& o) const
    {
        return address == o.address && myConnectionId == o.myConnectionId && targetConnectionId == o.targetConnectionId;
    }

    std::uint32_t address = 0;
    std::uint16_t myConnectionId = 0;     // the connection of the sending side
    std::uint16_t targetConnectionId = 0; // the connection of the target
};
