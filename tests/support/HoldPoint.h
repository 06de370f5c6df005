#pragma once
// One call of a test stand-in held until the test lets it go: the test arms
// the point, waits until a thread is held in it, then releases it. The first
// armed pass is held, later ones go through. Any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>

class HoldPoint {
public:
    void arm()
    {
        std::lock_guard<std::mutex> lock(lock_);
        armed_ = true;
    }
    // Holds the caller until release when the point is armed and match()
    // holds (asked only then, under the point's lock).
    template <class Match> void passIf(Match match)
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (!armed_ || !match())
            return;
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void pass()
    {
        passIf([] { return true; });
    }
    bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, timeout, [this] { return held_; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(lock_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    bool released_ = false;
};
