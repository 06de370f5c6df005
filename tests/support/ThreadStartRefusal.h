#pragma once
// While one lives, every thread the calling thread starts is refused by the
// system (std::thread throws std::system_error, EAGAIN), as when the
// process limit is reached; threads that other threads start are not
// touched. It makes the calling thread alone an unprivileged user under a
// process limit of zero, and gives its identity and the limit back on
// destruction. Needs root. Made and destroyed on the same thread.

#include <sys/resource.h>

class ThreadStartRefusal {
public:
    ThreadStartRefusal();
    ~ThreadStartRefusal();
    ThreadStartRefusal(const ThreadStartRefusal&) = delete;
    ThreadStartRefusal& operator=(const ThreadStartRefusal&) = delete;

    // False when the refusal could not be set up (not root).
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};
