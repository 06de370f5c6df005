#pragma once
// One control request handed to the main thread (id 90).
// Ownership: `sync` is created and destroyed by the requesting thread, which
// waits on it; the payload and its copies only refer to it.
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <cstdint>
#include <wx/object.h>
#include <wx/string.h>

class SyncClass;

class IPCRequestPayload : public wxObject {
public:
    IPCRequestPayload() = default;
    IPCRequestPayload(const IPCRequestPayload&) = default;
    IPCRequestPayload& operator=(const IPCRequestPayload&) = default;
    ~IPCRequestPayload() override;

    SyncClass* sync = nullptr; // the request's wait record, not owned
    wxString request;          // the request text as received
};
