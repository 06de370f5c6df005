#pragma once
// The program's DelayedEventPoster: one thread per post, which waits out the
// delay and queues the event. close() (also run by the destructor) wakes
// every waiting thread at once, makes it drop its event and joins it, so no
// thread posts to an application that has gone and none is left running
// when the process's exit handlers run. Threads that have ended are joined
// by the next post.
// Owned by the main thread; postAfter and close may be called on any thread
// but a delay thread.

#include "app/DelayedEventPoster.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

class ThreadDelayedEventPoster : public DelayedEventPoster {
public:
    ThreadDelayedEventPoster() = default;
    ~ThreadDelayedEventPoster() override;
    ThreadDelayedEventPoster(const ThreadDelayedEventPoster&) = delete;
    ThreadDelayedEventPoster& operator=(const ThreadDelayedEventPoster&) = delete;

    void postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event) override;

    // Wakes the waiting threads; they and every later post queue nothing.
    // Returns once every delay thread has ended. Later calls do nothing.
    void close();

    // Number of posts still waiting (for tests and the stop log).
    int pending() const;

    // The poster of the process's own one-shot delays that belong to no
    // component's lifetime (the close after a failed connect, the manual
    // list's first scan). Any thread may post to it; the application (and
    // each test program) closes it before the process ends, so that no such
    // thread is left running into the exit handlers.
    static ThreadDelayedEventPoster& process();

private:
    struct Worker {
        std::thread thread;
        bool done = false; // guarded by lock_
    };
    void waitThenPost(Worker* worker, std::chrono::steady_clock::time_point due, std::unique_ptr<wxThreadEvent> event);
    // Takes the ended workers out of the list; the caller joins them. Under lock_.
    std::list<Worker> takeEndedLocked();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    bool open_ = true;
    int waiting_ = 0;
    std::list<Worker> workers_;
};
