#pragma once
// A server host and port (ids 21, 22).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class HostPortPayload : public SerializablePayload {
public:
    HostPortPayload() = default;
    HostPortPayload(const HostPortPayload&) = default;
    HostPortPayload& operator=(const HostPortPayload&) = default;
    ~HostPortPayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const HostPortPayload& o) const { return host == o.host && port == o.port; }

    wxString host;         // host name or address
    std::int32_t port = 0; // TCP port
};
