#pragma once
// Clears auto-use rules (id 85).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class ClearAutoUsePayload : public wxObject {
public:
    ClearAutoUsePayload() = default;
    ClearAutoUsePayload(const ClearAutoUsePayload&) = default;
    ClearAutoUsePayload& operator=(const ClearAutoUsePayload&) = default;
    ~ClearAutoUsePayload() override;

    wxString target; // "*" for every auto-use entry
};
