#pragma once
// A single text, read by event id: SkyReach address (23, 24), custom command
// (62), server serial (76), server address or empty (86).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class StringPayload : public SerializablePayload {
public:
    StringPayload() = default;
    StringPayload(const StringPayload&) = default;
    StringPayload& operator=(const StringPayload&) = default;
    ~StringPayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const StringPayload& o) const { return string == o.string; }

    wxString string;
};
