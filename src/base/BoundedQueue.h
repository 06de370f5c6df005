#pragma once
// A FIFO between threads under a QueueBound. Weigh(entry) says how an entry
// counts: `exempt` ones go in at once (end markers, entries that must not be
// lost), `counted` ones count against the entry bound, `bytes` against the
// byte bound. A dropped entry is freed when put returns. With Unweighed
// nothing counts: the queue has no bound and put never waits nor drops.
//
// Threads: every call on any thread; one lock guards the list, the bound and
// the waiter counts. What is left at destruction goes with the queue.

#include "base/QueueBound.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>

struct QueueWeight {
    bool exempt = false;
    bool counted = true;
    std::size_t bytes = 0;
};

// The weigh of a queue with no bound.
struct Unweighed {
    template <class T> QueueWeight operator()(const T&) const { return {false, false, 0}; }
};

template <class T, class Weigh> class BoundedQueue {
public:
    using WhenFull = QueueBound::WhenFull;
    using Retell = QueueBound::Retell;
    using Admission = QueueBound::Admission;

    BoundedQueue(std::size_t maxEntries, std::size_t maxBytes, WhenFull whenFull, Retell retell)
        : bound_(maxEntries, maxBytes, whenFull, retell)
    {
    }
    // A queue with no bound: put never waits nor drops.
    BoundedQueue() requires std::is_same_v<Weigh, Unweighed>
        : BoundedQueue(SIZE_MAX, SIZE_MAX, WhenFull::Wait, Retell::AfterTake)
    {
    }
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    Admission put(T entry)
    {
        std::unique_lock<std::mutex> lock(lock_);
        return putLocked(lock, entry);
    }

    // Queues entry as put does, unless nothing is queued and keep() (asked
    // under the lock, only then) says the caller keeps it: the answer is
    // then false. Lets a caller that can hand the entry on itself do so
    // without overtaking queued ones.
    template <class Keep> bool putUnlessIdle(T& entry, Keep keep)
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (entries_.empty() && keep())
            return false;
        putLocked(lock, entry);
        return true;
    }

    // The oldest entry, waiting until there is one.
    T take()
    {
        std::unique_lock<std::mutex> lock(lock_);
        filled_.wait(lock, [this] { return !entries_.empty(); });
        return takeLocked(lock);
    }

    // The oldest entry into `entry` without waiting: false when none is
    // queued; `more` tells whether others follow it.
    bool tryTake(T& entry, bool& more)
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (entries_.empty()) {
            more = false;
            return false;
        }
        more = entries_.size() > 1;
        entry = takeLocked(lock);
        return true;
    }
    bool tryTake(T& entry)
    {
        bool more = false;
        return tryTake(entry, more);
    }

    // Waits until an entry is queued, without taking it.
    void waitForEntry()
    {
        std::unique_lock<std::mutex> lock(lock_);
        ++entryWaiters_;
        filled_.wait(lock, [this] { return !entries_.empty(); });
        --entryWaiters_;
    }
    // The same for at most `timeout`: true when an entry is queued.
    bool waitForEntry(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(lock_);
        ++entryWaiters_;
        const bool filled = filled_.wait_for(lock, timeout, [this] { return !entries_.empty(); });
        --entryWaiters_;
        return filled;
    }

    // Waits at most `timeout` until nothing is queued: true when empty.
    bool waitUntilEmpty(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(lock_);
        ++emptyWaiters_;
        const bool empty = emptied_.wait_for(lock, timeout, [this] { return entries_.empty(); });
        --emptyWaiters_;
        return empty;
    }

    // Frees every queued entry, after the lock.
    void clear()
    {
        std::deque<T> gone;
        bool released = false;
        {
            std::lock_guard<std::mutex> lock(lock_);
            for (const T& entry : entries_) {
                const QueueWeight w = Weigh()(entry);
                if (w.counted) {
                    bound_.release(w.bytes);
                    released = true;
                }
            }
            gone.swap(entries_);
            if (emptyWaiters_ > 0)
                emptied_.notify_all();
        }
        if (released)
            bound_.notifyAll();
    }

    void setWaiting(bool wait)
    {
        {
            std::lock_guard<std::mutex> lock(lock_);
            bound_.setWaiting(wait);
        }
        bound_.notifyAll();
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return entries_.size();
    }
    // The entries counted against the bound.
    std::size_t counted() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return bound_.entries();
    }

private:
    Admission putLocked(std::unique_lock<std::mutex>& lock, T& entry)
    {
        const QueueWeight w = Weigh()(entry);
        if (w.exempt) {
            if (w.counted)
                bound_.add(w.bytes);
        } else if (w.counted) {
            const Admission a = bound_.admit(lock, w.bytes);
            if (a != Admission::Admitted) {
                lock.unlock();
                T dropped = std::move(entry); // freed after the lock
                return a;
            }
        }
        entries_.push_back(std::move(entry));
        // One waiter is enough unless some only watch for an entry: they
        // take nothing, so a taker among them must wake too.
        const bool wakeAll = entryWaiters_ > 0;
        lock.unlock();
        if (wakeAll)
            filled_.notify_all();
        else
            filled_.notify_one();
        return Admission::Admitted;
    }

    T takeLocked(std::unique_lock<std::mutex>& lock)
    {
        T entry = std::move(entries_.front());
        entries_.pop_front();
        const QueueWeight w = Weigh()(entry);
        if (w.counted)
            bound_.release(w.bytes);
        if (emptyWaiters_ > 0 && entries_.empty())
            emptied_.notify_all();
        lock.unlock();
        if (w.counted)
            bound_.notifyRoom();
        return entry;
    }

    mutable std::mutex lock_;
    std::condition_variable filled_;
    std::condition_variable emptied_;
    QueueBound bound_;      // guarded by lock_
    std::deque<T> entries_; // guarded by lock_
    int entryWaiters_ = 0;  // in waitForEntry; guarded by lock_
    int emptyWaiters_ = 0;  // in waitUntilEmpty; guarded by lock_
};
