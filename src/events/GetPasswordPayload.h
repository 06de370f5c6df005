#pragma once
// A request for a TLS key password (id 82), posted by a worker thread that then
// waits. The four pointers point into the asker's stack, alive only while it
// blocks for *done; the handler fills `password`, then raises *done with
// *mutex held and wakes *condition. The payload owns none of them.
// A value class copied into a thread event and out again by each handler;
// any thread may build one, each thread works on its own copy.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <wx/object.h>
#include <wx/string.h>

class GetPasswordPayload : public wxObject {
public:
    GetPasswordPayload() = default;
    GetPasswordPayload(const GetPasswordPayload&) = default;
    GetPasswordPayload& operator=(const GetPasswordPayload&) = default;
    ~GetPasswordPayload() override;

    wxString prompt;                              // the text shown to the user
    std::mutex* mutex = nullptr;                  // the asker's lock
    std::condition_variable* condition = nullptr; // the asker's condition
    bool* done = nullptr;                         // the asker's done flag, guarded by *mutex
    wxString* password = nullptr;                 // receives the answer, guarded by *mutex
};
