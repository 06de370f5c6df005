#pragma once
// A bound on the thread events one outside source (a server connection, a
// lookup service) has queued and the main thread has not yet handled. When
// the bound is reached, post either waits (WhenFull::Wait: a source that
// sends faster than the main thread handles is held back, and with it the
// socket it reads) or drops the event (WhenFull::Drop, for sources that must
// never wait); one log line tells of the drops until the queue has emptied.
// After stopWaiting a waiting budget drops too: its source is shutting down.
//
// Threads: post on the source's own thread (never the main thread, which
// would wait for itself); stopWaiting on any thread. Slots are given back
// on the main thread as events are deleted; the budget lives as long as
// its last queued event.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <wx/event.h>

#include "base/QueueBound.h"
#include "events/EventBus.h"

class EventBudget : public std::enable_shared_from_this<EventBudget> {
public:
    static constexpr std::size_t kDefaultLimit = 1024;

    using WhenFull = QueueBound::WhenFull;

    static std::shared_ptr<EventBudget> create(std::size_t limit = kDefaultLimit, WhenFull whenFull = WhenFull::Wait);
    EventBudget(const EventBudget&) = delete;
    EventBudget& operator=(const EventBudget&) = delete;

    // A new event with the id that holds one slot, waiting for a free one;
    // null when none came before stopWaiting. The caller fills and queues it.
    wxThreadEvent* newEvent(int id);
    // Queues a copy of payload under the bound; false when it was dropped.
    template <class T> bool post(int id, const T& payload)
    {
        wxThreadEvent* e = newEvent(id);
        if (!e)
            return false;
        e->SetPayload(payload);
        return queueThreadEvent(e);
    }
    // Queues an event that carries a text in its string.
    bool postString(int id, const wxString& text);
    void stopWaiting();
    std::size_t queued() const;

private:
    class Slot;
    EventBudget(std::size_t limit, WhenFull whenFull)
        : bound_(limit, SIZE_MAX, whenFull, QueueBound::Retell::AfterEmpty)
    {
    }
    void giveBack();

    mutable std::mutex lock_;
    QueueBound bound_; // guarded by lock_
};
