#pragma once
// The wait record of one control request: a worker thread queues the request
// to the main thread and blocks (no time-out) until the main thread has
// stored the answer. Created and destroyed by the requesting thread, which
// calls postAndWait; the main thread calls setListener and answer while the
// requester waits. response() and listener() are read by the requester after
// postAndWait returned true.

#include <condition_variable>
#include <mutex>
#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

class ListenFor;

class SyncClass : public wxObject {
public:
    SyncClass();
    SyncClass(const SyncClass&) = delete;
    SyncClass& operator=(const SyncClass&) = delete;
    ~SyncClass() override;

    // Requesting thread (never the main thread, whose answer could never
    // come): queues event on the application object while holding the lock,
    // so the answer cannot come before the wait starts, then waits until
    // answer() has run. Takes ownership of event. Returns false at once, with
    // nothing to wait for, when the event could not be queued (no application
    // object) or when called on the main thread.
    bool postAndWait(wxThreadEvent* event);

    // Main thread: stores the answer, sets done and wakes the requester. Only
    // the first answer counts.
    void answer(const wxString& response);
    // As answer, taking the text over instead of copying it.
    void answer(wxString&& response);

    // Main thread, before answer(): the waiter the requester is to wait on
    // next (not owned).
    void setListener(ListenFor* listener);

    wxString response() const;
    // Requester, after postAndWait returned true: the answer, moved out.
    wxString takeResponse();
    ListenFor* listener() const;
    bool done() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    wxString response_;
    bool done_ = false;
    ListenFor* listener_ = nullptr;
};
