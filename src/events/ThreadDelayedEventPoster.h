#pragma once
// The program's DelayedEventPoster: one thread of its own, started by a post
// when none runs, waits for the earliest due event and queues it; it ends
// when nothing is left to wait for, and the next post or close joins it.
// close() (also run by the destructor) wakes and joins the thread and drops
// every event still waiting, so no thread posts to an application that has
// gone and none is left running when the process's exit handlers run.
// Owned by the main thread; postAfter and close may be called on any thread
// but the poster's own.

#include "base/WorkerThread.h"
#include "events/DelayedEventPoster.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class ThreadDelayedEventPoster : public DelayedEventPoster {
public:
    ThreadDelayedEventPoster() = default;
    ~ThreadDelayedEventPoster() override;
    ThreadDelayedEventPoster(const ThreadDelayedEventPoster&) = delete;
    ThreadDelayedEventPoster& operator=(const ThreadDelayedEventPoster&) = delete;

    void postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event) override;

    // Drops the waiting events; they and every later post queue nothing.
    // Returns once the poster's thread has ended. Later calls do nothing.
    void close();

    // Number of posts still waiting (for tests and the stop log).
    int pending() const;

    // The poster of the process's own one-shot delays that belong to no
    // component's lifetime (the close after a failed connect, the manual
    // list's first scan). Any thread may post to it; the application (and
    // each test program) closes it before the process ends, so that its
    // thread is not left running into the exit handlers.
    static ThreadDelayedEventPoster& process();

private:
    using Due = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>; // time, then order of posting
    void threadRoutine();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool open_ = true;
    std::uint64_t posted_ = 0;
    std::map<Due, std::unique_ptr<wxThreadEvent>> waiting_;
    WorkerThread thread_;
    bool threadEnded_ = false; // thread_ has nothing more to do and returns
};
