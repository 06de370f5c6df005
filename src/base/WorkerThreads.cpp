#include "base/WorkerThreads.h"

#include <algorithm>
#include <utility>
#include <vector>

WorkerThreads::~WorkerThreads()
{
    joinAll();
}

ThreadStart WorkerThreads::start(std::function<void()> body)
{
    // Started under the lock, so that the member is listed before its body
    // can report its end.
    std::lock_guard<std::mutex> guard(lock_);
    const std::uint64_t serial = nextSerial_++;
    WorkerThread thread;
    ThreadStart started = thread.start([this, serial, body = std::move(body)] {
        body();
        ended(serial);
    });
    if (started)
        members_[serial].thread = std::move(thread);
    return started;
}

void WorkerThreads::ended(std::uint64_t serial)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Gone when joinAll has taken it already.
    const auto found = members_.find(serial);
    if (found != members_.end())
        found->second.ended = true;
}

void WorkerThreads::reapEnded()
{
    std::vector<WorkerThread> done;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto it = members_.begin(); it != members_.end();) {
            if (it->second.ended) {
                done.push_back(std::move(it->second.thread));
                it = members_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joined without the lock: they take it once more on their way out.
    for (WorkerThread& thread : done)
        thread.join();
}

void WorkerThreads::joinAll()
{
    std::map<std::uint64_t, Member> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        all.swap(members_);
    }
    for (auto& [serial, member] : all)
        member.thread.join();
}

std::size_t WorkerThreads::running() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [](const auto& m) { return !m.second.ended; }));
}

std::size_t WorkerThreads::held() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return members_.size();
}
