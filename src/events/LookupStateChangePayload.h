#pragma once
// A server a lookup service found (id 12).
// Ownership: `transport` passes with the event to the receiver (the connection
// manager), which gives it to a new connection or deletes it; the payload never
// deletes it and copies share the pointer. `service` is a reference only.
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class Transport;
class LookupService;

class LookupStateChangePayload : public wxObject {
public:
    LookupStateChangePayload() = default;
    LookupStateChangePayload(const LookupStateChangePayload&) = default;
    LookupStateChangePayload& operator=(const LookupStateChangePayload&) = default;
    ~LookupStateChangePayload() override;

    Transport* transport = nullptr;   // the found server's transport, owned by the receiver of the event
    LookupService* service = nullptr; // the announcing service, not owned
    wxString serviceText;             // the server as the service knows it
};
