#pragma once
// A group of worker threads that end by themselves, one per connection or
// request: start adds one, reapEnded joins those whose bodies have returned
// (so that ended threads do not pile up), joinAll waits for every one.
// Any thread may call these, never a body of the group itself (it would
// wait for itself). Once its body has returned, a thread takes the group's
// lock once more to note its end: its last touch of the group, which must
// therefore outlive it (the destructor joins all).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "base/WorkerThread.h"

class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs body on a new thread of the group; a refused start adds none.
    [[nodiscard]] ThreadStart start(std::function<void()> body);
    // Joins the threads whose bodies have returned.
    void reapEnded();
    // Joins every thread started before the call; threads started meanwhile
    // stay in the group.
    void joinAll();
    // Threads whose bodies have not returned yet.
    std::size_t running() const;
    // Threads not joined yet, ended ones included.
    std::size_t held() const;

private:
    struct Member {
        WorkerThread thread;
        bool ended = false;
    };

    void ended(std::uint64_t serial);

    mutable std::mutex lock_;
    std::uint64_t nextSerial_ = 0;
    std::map<std::uint64_t, Member> members_;
};
