#pragma once
// Switches debug output of the driver or a server (ids 6, 7).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class SetDebugLevelPayload : public wxObject {
public:
    SetDebugLevelPayload() = default;
    SetDebugLevelPayload(const SetDebugLevelPayload&) = default;
    SetDebugLevelPayload& operator=(const SetDebugLevelPayload&) = default;
    ~SetDebugLevelPayload() override;

    bool enabled = false; // debug on or off
    wxString sessionTag;  // tags this debug session's lines in syslog
};
