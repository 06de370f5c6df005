#pragma once
// A request for a TLS key password (id 82), posted by a worker thread that then
// waits. The four pointers refer to objects on the asking thread's stack; they
// stay valid because that thread waits until *done is set. The handler writes
// the answer through `password`, sets *done under *mutex and notifies
// *condition. The payload owns none of them.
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

    wxString prompt; // the text shown to the user
    std::mutex* mutex = nullptr; // the asker's lock
    std::condition_variable* condition = nullptr; // the asker's condition
    bool* done = nullptr; // the asker's done flag, guarded by *mutex
    wxString* password = nullptr; // receives the answer, guarded by *mutex
};
