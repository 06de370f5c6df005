#pragma once
// The waiting post of a TLS key-password request (EVENT_GET_PASSWORD): the
// asking worker thread queues a GetPasswordPayload pointing to a lock, a
// condition, a done flag and an answer text on its own stack, and blocks until
// the main thread's handler has answered. ask runs on a worker thread only;
// answer runs on the main thread inside the handler.

#include <chrono>
#include <functional>
#include <wx/string.h>

class GetPasswordPayload;

class PasswordRequest {
public:
    // Worker thread: queues the request and waits, without time-out, until it
    // is answered; password receives the answer. Returns false at once when
    // the request could not be queued (no application object, or called on
    // the main thread, where no answer could ever come).
    static bool ask(const wxString& prompt, wxString& password);

    // As ask, but gives up when abandoned() turns true (tested at least every
    // step while waiting): a thread that its owner stops on the main thread
    // must not wait for an answer the blocked main thread can never give.
    // The wait record of an abandoned request stays valid for a later
    // answer; the result is then false and password is left unchanged.
    static bool ask(const wxString& prompt, wxString& password, const std::function<bool()>& abandoned,
                    std::chrono::milliseconds step = std::chrono::milliseconds(100));

    // Main thread: writes the answer through the payload's pointers, sets the
    // done flag under the lock and wakes the asker. A payload with a null
    // pointer (one not posted by ask) is ignored with a warning.
    static void answer(const GetPasswordPayload& request, const wxString& password);
};
