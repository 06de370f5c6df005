#pragma once
// Renames a server (id 18).
// A value class copied into a thread event and out again by each handler; it
// has an XML form (SerializablePayload). Any thread may build one, each thread
// works on its own copy.

#include <cstdint>
#include <wx/string.h>

#include "events/SerializablePayload.h"

class RenameServerPayload : public SerializablePayload {
public:
    RenameServerPayload() = default;
    RenameServerPayload(const RenameServerPayload&) = default;
    RenameServerPayload& operator=(const RenameServerPayload&) = default;
    ~RenameServerPayload() override;

    wxString serialize(std::int32_t eventId) const override;
    bool deserialize(const wxString& text) override;

    bool operator==(const RenameServerPayload& o) const
    {
        return serverSerial == o.serverSerial && serverName == o.serverName;
    }

    wxString serverSerial; // the server to rename
    wxString serverName;   // its new name
};
