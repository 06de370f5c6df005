#pragma once
// The stop of one kernel device monitor thread: the flag the monitor looks
// at and a wake-up that ends its wait at once. Made and reset by the thread
// that starts the monitor; request() may come from any thread.

#include <atomic>

class MonitorStop {
public:
    MonitorStop();
    ~MonitorStop();
    MonitorStop(const MonitorStop&) = delete;
    MonitorStop& operator=(const MonitorStop&) = delete;

    // Clears the flag and any wake-up left by an earlier request.
    void reset();
    // Sets the flag and wakes the monitor from its wait.
    void request();

    const std::atomic<bool>& flag() const { return flag_; }
    // Turns readable on request(); negative when none could be made (the
    // monitor then looks at the flag every poll interval).
    int wakeFd() const { return wakeFd_; }

private:
    std::atomic<bool> flag_{false};
    int wakeFd_;
};
