#include "events/SyncClass.h"

#include <wx/log.h>
#include <wx/thread.h>

#include "events/EventBus.h"

SyncClass::SyncClass() = default;

SyncClass::~SyncClass() = default;

bool SyncClass::postAndWait(wxThreadEvent* event)
{
    if (wxThread::IsMain()) {
        wxLogError("A waiting request cannot be posted from the main thread: event %d not queued",
                   event ? event->GetId() : 0);
        delete event;
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!queueThreadEvent(event))
        return false;
    condition_.wait(lock, [this] { return done_; });
    return true;
}

void SyncClass::answer(const wxString& response)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        return;
    // A deep copy: the requesting thread reads it after the main thread has
    // gone on.
    response_ = response.Clone();
    done_ = true;
    // Notified under the lock: once the requester sees done it may destroy
    // this record, so the condition must not be touched after unlocking.
    condition_.notify_one();
}

void SyncClass::answer(wxString&& response)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
        return;
    // Swapped, not copied (wxString has no move): the storage is the
    // requester's alone from now on.
    response_.swap(response);
    done_ = true;
    condition_.notify_one(); // under the lock, as above
}

void SyncClass::setListener(ListenFor* listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = listener;
}

wxString SyncClass::response() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return response_.Clone();
}

wxString SyncClass::takeResponse()
{
    std::lock_guard<std::mutex> lock(mutex_);
    wxString out;
    out.swap(response_);
    return out;
}

ListenFor* SyncClass::listener() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listener_;
}

bool SyncClass::done() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}
