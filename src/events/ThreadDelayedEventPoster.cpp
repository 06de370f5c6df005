#include "events/ThreadDelayedEventPoster.h"

#include "events/EventBus.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <wx/log.h>

ThreadDelayedEventPoster::ThreadDelayedEventPoster() : gate_(std::make_shared<Gate>()) {}

ThreadDelayedEventPoster::~ThreadDelayedEventPoster()
{
    close();
}

void ThreadDelayedEventPoster::close()
{
    std::lock_guard<std::mutex> guard(gate_->lock);
    gate_->open = false;
    gate_->wake.notify_all();
}

ThreadDelayedEventPoster& ThreadDelayedEventPoster::process()
{
    // Never destroyed: threads still ending hold the gate, not the poster,
    // and the process's static destructors must not race a late post.
    static ThreadDelayedEventPoster* const poster = new ThreadDelayedEventPoster;
    return *poster;
}

int ThreadDelayedEventPoster::pending() const
{
    std::lock_guard<std::mutex> guard(gate_->lock);
    return gate_->waiting;
}

void ThreadDelayedEventPoster::postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event)
{
    if (!event)
        return;
    const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    {
        std::lock_guard<std::mutex> guard(gate_->lock);
        if (!gate_->open)
            return;
        ++gate_->waiting;
    }
    // The thread gets its own copy of the event's pointer only once it runs;
    // until then the event stays ours, so a refused thread leaves it here.
    wxThreadEvent* raw = event.get();
    try {
        std::thread(
            [gate = gate_, due, raw] { waitThenPost(gate, due, std::unique_ptr<wxThreadEvent>(raw)); })
            .detach();
        event.release();
    } catch (const std::system_error& e) {
        // No thread to wait with: the use or power-on happens now rather
        // than never.
        wxLogError("Unable to start a delay thread (%s); event %d queued at once", wxString(e.what()),
                   event->GetId());
        {
            std::lock_guard<std::mutex> guard(gate_->lock);
            --gate_->waiting;
        }
        queueThreadEvent(event.release());
    }
}

void ThreadDelayedEventPoster::waitThenPost(std::shared_ptr<Gate> gate, std::chrono::steady_clock::time_point due,
                                            std::unique_ptr<wxThreadEvent> event)
{
    std::unique_lock<std::mutex> guard(gate->lock);
    // wait_until resumes after spurious or signal wake-ups for the time left.
    gate->wake.wait_until(guard, due, [&] { return !gate->open; });
    --gate->waiting;
    // Posted under the gate's lock, so close() cannot return while an event
    // is on its way to the application.
    if (gate->open)
        queueThreadEvent(event.release());
}
