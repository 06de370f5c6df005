#pragma once
// A server's answer to a stop-using request (id 46).
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class UnbindAckEvent : public wxObject {
public:
    UnbindAckEvent() = default;
    UnbindAckEvent(const UnbindAckEvent&) = default;
    UnbindAckEvent& operator=(const UnbindAckEvent&) = default;
    ~UnbindAckEvent() override;

    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    std::int32_t result = 0; // the server's result
};
