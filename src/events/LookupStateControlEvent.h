#pragma once
// Starts, stops or refreshes lookup services (id 20).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class LookupStateControlEvent : public wxObject {
public:
    LookupStateControlEvent() = default;
    LookupStateControlEvent(const LookupStateControlEvent&) = default;
    LookupStateControlEvent& operator=(const LookupStateControlEvent&) = default;
    ~LookupStateControlEvent() override;

    static constexpr std::int32_t STATE_START = 0;
    static constexpr std::int32_t STATE_STOP = 1;
    static constexpr std::int32_t STATE_REFRESH = 2;

    LookupStateControlEvent(const wxString& name, std::int32_t newState) : serviceName(name), state(newState) {}

    wxString serviceName;   // the lookup service addressed, empty for all
    std::int32_t state = 0; // STATE_START, STATE_STOP or STATE_REFRESH
};
