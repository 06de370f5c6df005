#pragma once
// Holds the threads that pass it until a test opens it. Any thread.

#include <condition_variable>
#include <mutex>

class Gate {
public:
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};
