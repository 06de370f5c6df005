#include "app/ThreadDelayedEventPoster.h"

#include "events/EventBus.h"

#include <algorithm>
#include <system_error>
#include <wx/log.h>

ThreadDelayedEventPoster::~ThreadDelayedEventPoster()
{
    close();
}

void ThreadDelayedEventPoster::close()
{
    std::list<Worker> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = false;
        all.swap(workers_);
    }
    wake_.notify_all();
    for (Worker& w : all)
        w.thread.join();
}

ThreadDelayedEventPoster& ThreadDelayedEventPoster::process()
{
    // Never destroyed: the process's static destructors must not race a late
    // post; close() ends its threads before the process ends.
    static ThreadDelayedEventPoster* const poster = new ThreadDelayedEventPoster;
    return *poster;
}

int ThreadDelayedEventPoster::pending() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
}

std::list<ThreadDelayedEventPoster::Worker> ThreadDelayedEventPoster::takeEndedLocked()
{
    std::list<Worker> ended;
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->done)
            ended.splice(ended.end(), workers_, it);
        it = next;
    }
    return ended;
}

void ThreadDelayedEventPoster::postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event)
{
    if (!event)
        return;
    const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    std::list<Worker> ended;
    bool started = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!open_)
            return;
        ended = takeEndedLocked();
        Worker& worker = workers_.emplace_back();
        // The thread gets its own copy of the event's pointer only once it
        // runs; until then the event stays ours, so a refused thread leaves it here.
        wxThreadEvent* raw = event.get();
        try {
            // It waits for the lock held here before it looks at anything.
            worker.thread = std::thread([this, w = &worker, due, raw] {
                waitThenPost(w, due, std::unique_ptr<wxThreadEvent>(raw));
            });
            event.release();
            ++waiting_;
            started = true;
        } catch (const std::system_error& e) {
            workers_.pop_back();
            // No thread to wait with: the use or power-on happens now rather
            // than never.
            wxLogError("Unable to start a delay thread (%s); event %d queued at once", wxString(e.what()),
                       event->GetId());
        }
    }
    if (!started)
        queueThreadEvent(event.release());
    for (Worker& w : ended)
        w.thread.join();
}

void ThreadDelayedEventPoster::waitThenPost(Worker* worker, std::chrono::steady_clock::time_point due,
                                            std::unique_ptr<wxThreadEvent> event)
{
    std::unique_lock<std::mutex> guard(lock_);
    // wait_until resumes after spurious or signal wake-ups for the time left.
    wake_.wait_until(guard, due, [&] { return !open_; });
    --waiting_;
    // Posted under the lock, so close() cannot return while an event is on
    // its way to the application.
    if (open_)
        queueThreadEvent(event.release());
    // A dropped event goes before the thread counts as ended.
    event.reset();
    worker->done = true;
}
