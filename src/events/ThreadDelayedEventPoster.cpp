#include "events/ThreadDelayedEventPoster.h"

#include "events/EventBus.h"

#include <algorithm>
#include <wx/debug.h>
#include <wx/log.h>

ThreadDelayedEventPoster::~ThreadDelayedEventPoster()
{
    close();
}

void ThreadDelayedEventPoster::close()
{
    WorkerThread ending;
    std::map<Due, std::unique_ptr<wxThreadEvent>> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = false;
        ending = std::move(thread_);
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    ending.join();
}

ThreadDelayedEventPoster& ThreadDelayedEventPoster::process()
{
    // Never destroyed: the process's static destructors must not race a late
    // post; close() ends its thread before the process ends.
    static ThreadDelayedEventPoster* const poster = new ThreadDelayedEventPoster;
    return *poster;
}

int ThreadDelayedEventPoster::pending() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(waiting_.size());
}

void ThreadDelayedEventPoster::postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event)
{
    wxCHECK_RET(event, "delayed post without an event");
    const auto due = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!open_)
            return;
        if (threadEnded_) {
            // It returns at once once it has said so; joined under the lock
            // it no longer takes.
            thread_.join();
            threadEnded_ = false;
        }
        if (!thread_.joinable()) {
            const ThreadStart started = thread_.start([this] { threadRoutine(); });
            if (!started) {
                // No thread to wait with: the use or power-on happens now
                // rather than never.
                wxLogError("Unable to start a delay thread (%s); event %d queued at once", wxString(started.refusal),
                           event->GetId());
                queueThreadEvent(event.release());
                return;
            }
        }
        waiting_.emplace(Due{due, posted_++}, std::move(event));
    }
    wake_.notify_all();
}

void ThreadDelayedEventPoster::threadRoutine()
{
    std::unique_lock<std::mutex> guard(lock_);
    while (open_) {
        if (waiting_.empty()) {
            threadEnded_ = true;
            return;
        }
        auto first = waiting_.begin();
        // wait_until resumes after spurious or signal wake-ups for the time left.
        if (std::chrono::steady_clock::now() < first->first.first) {
            wake_.wait_until(guard, first->first.first);
            continue;
        }
        // Queued under the lock, so close() cannot return while an event
        // is on its way to the application.
        queueThreadEvent(first->second.release());
        waiting_.erase(first);
    }
}
