#pragma once
// Switches a server's SkyReach feature (id 94).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class ToggleSkyReachPayload : public SerializablePayload {
public:
    ToggleSkyReachPayload() = default;
    ToggleSkyReachPayload(const ToggleSkyReachPayload&) = default;
    ToggleSkyReachPayload& operator=(const ToggleSkyReachPayload&) = default;
    ~ToggleSkyReachPayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const ToggleSkyReachPayload& o) const { return on == o.on && serverSerial == o.serverSerial; }

    bool on = false;
    wxString serverSerial;
};
