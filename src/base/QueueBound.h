#pragma once
// The counter and full policy of a bounded queue: how many entries and bytes
// it holds, whether a put into a full queue waits for room or drops, and
// whether the drop has been told already (so one log line tells of a run of
// drops). A bound with no entries always takes one, however large.
//
// Threads: the bound has no lock of its own; every call but notifyRoom is
// made under the owner's lock (the one given to admit). A waiting admit
// parks on the bound's own condition, inside the owner's memory.

#include <condition_variable>
#include <cstddef>
#include <mutex>

class QueueBound {
public:
    enum class WhenFull { Wait, Drop };
    // When a drop is told again: after any counted entry has left, or only
    // once the queue has emptied.
    enum class Retell { AfterTake, AfterEmpty };
    enum class Admission { Admitted, Dropped, FirstDrop };

    QueueBound(std::size_t maxEntries, std::size_t maxBytes, WhenFull whenFull, Retell retell)
        : maxEntries_(maxEntries), maxBytes_(maxBytes), retell_(retell), waiting_(whenFull == WhenFull::Wait)
    {
    }
    QueueBound(const QueueBound&) = delete;
    QueueBound& operator=(const QueueBound&) = delete;

    bool full() const { return entries_ > 0 && (entries_ >= maxEntries_ || bytes_ >= maxBytes_); }

    // Counts an entry of `bytes`, first waiting on lock for room while the
    // policy is to wait; a full bound that does not wait drops it.
    Admission admit(std::unique_lock<std::mutex>& lock, std::size_t bytes)
    {
        room_.wait(lock, [this] { return !full() || !waiting_; });
        if (full()) {
            const Admission a = dropTold_ ? Admission::Dropped : Admission::FirstDrop;
            dropTold_ = true;
            return a;
        }
        add(bytes);
        return Admission::Admitted;
    }
    // Counts an entry that never waits nor is dropped.
    void add(std::size_t bytes)
    {
        ++entries_;
        bytes_ += bytes;
    }
    // An entry counted by admit or add has left; notifyRoom after the lock.
    void release(std::size_t bytes)
    {
        --entries_;
        bytes_ -= bytes;
        if (retell_ == Retell::AfterTake || entries_ == 0)
            dropTold_ = false;
    }
    void notifyRoom() { room_.notify_one(); }

    // Switches between waiting and dropping; notifyAll after the lock, so
    // every waiter sees the change.
    void setWaiting(bool wait) { waiting_ = wait; }
    void notifyAll() { room_.notify_all(); }

    std::size_t entries() const { return entries_; }

private:
    const std::size_t maxEntries_;
    const std::size_t maxBytes_;
    const Retell retell_;
    std::condition_variable room_;
    std::size_t entries_ = 0;
    std::size_t bytes_ = 0;
    bool waiting_;
    bool dropTold_ = false;
};
