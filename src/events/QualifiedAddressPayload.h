#pragma once
// A device: its address on its server and that server's connection.
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class QualifiedAddressPayload : public SerializablePayload {
public:
    QualifiedAddressPayload() = default;
    QualifiedAddressPayload(const QualifiedAddressPayload&) = default;
    QualifiedAddressPayload& operator=(const QualifiedAddressPayload&) = default;
    ~QualifiedAddressPayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const QualifiedAddressPayload& o) const
    {
        return address == o.address && connectionId == o.connectionId;
    }

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
};
