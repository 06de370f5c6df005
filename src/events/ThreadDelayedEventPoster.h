#pragma once
// The program's DelayedEventPoster: one detached thread per post, which waits
// out the delay and queues the event. The waits share one gate with the
// poster: close() (also run by the destructor) wakes every waiting thread at
// once and makes it drop its event, so no thread posts to an application that
// has gone and none is left sleeping at shutdown. Threads that are still
// ending keep the gate alive themselves.
// Owned by the main thread; postAfter and close may be called on any thread.

#include "events/DelayedEventPoster.h"

#include <condition_variable>
#include <memory>
#include <mutex>

class ThreadDelayedEventPoster : public DelayedEventPoster {
public:
    ThreadDelayedEventPoster();
    ~ThreadDelayedEventPoster() override;
    ThreadDelayedEventPoster(const ThreadDelayedEventPoster&) = delete;
    ThreadDelayedEventPoster& operator=(const ThreadDelayedEventPoster&) = delete;

    void postAfter(std::chrono::milliseconds delay, std::unique_ptr<wxThreadEvent> event) override;

    // Wakes the waiting threads; they and every later post queue nothing.
    // Returns once no thread is posting any more. Later calls do nothing.
    void close();

    // Number of posts still waiting (for tests and the stop log).
    int pending() const;

    // The poster of the process's own one-shot delays that belong to no
    // component's lifetime (the close after a failed connect, the manual
    // list's first scan). Any thread may post to it; the application closes
    // it as it ends, so that no such thread queues into a program whose
    // event machinery has gone.
    static ThreadDelayedEventPoster& process();

private:
    struct Gate {
        std::mutex lock;
        std::condition_variable wake;
        bool open = true;
        int waiting = 0;
    };
    static void waitThenPost(std::shared_ptr<Gate> gate, std::chrono::steady_clock::time_point due,
                             std::unique_ptr<wxThreadEvent> event);

    std::shared_ptr<Gate> gate_;
};
