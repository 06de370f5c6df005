#pragma once
// A server that is to connect back to this client (ids 74, 75).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class ReversePayload : public SerializablePayload {
public:
    ReversePayload() = default;
    ReversePayload(const ReversePayload&) = default;
    ReversePayload& operator=(const ReversePayload&) = default;
    ~ReversePayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const ReversePayload& o) const
    {
        return serverSerial == o.serverSerial && clientHost == o.clientHost && clientPort == o.clientPort;
    }

    wxString serverSerial;
    wxString clientHost;          // this client's host as the server is to reach it
    std::uint32_t clientPort = 0; // the port on this client
};
