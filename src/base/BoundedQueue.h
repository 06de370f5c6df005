#pragma once
// A FIFO between threads under a QueueBound. Weigh(entry) says how an entry
// counts: `exempt` ones go in at once (end markers, entries that must not be
// lost), `counted` ones count against the entry bound, `bytes` against the
// byte bound. A dropped entry is freed when put returns.
//
// Threads: put, take and setWaiting on any thread; one lock guards the list
// and the bound. What is left at destruction goes with the queue.

#include "base/QueueBound.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

struct QueueWeight {
    bool exempt = false;
    bool counted = true;
    std::size_t bytes = 0;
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
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    Admission put(T entry)
    {
        const QueueWeight w = Weigh()(entry);
        {
            std::unique_lock<std::mutex> lock(lock_);
            if (w.exempt) {
                if (w.counted)
                    bound_.add(w.bytes);
            } else if (w.counted) {
                const Admission a = bound_.admit(lock, w.bytes);
                if (a != Admission::Admitted)
                    return a;
            }
            entries_.push_back(std::move(entry));
        }
        filled_.notify_one();
        return Admission::Admitted;
    }

    // The oldest entry, waiting until there is one.
    T take()
    {
        std::unique_lock<std::mutex> lock(lock_);
        filled_.wait(lock, [this] { return !entries_.empty(); });
        T entry = std::move(entries_.front());
        entries_.pop_front();
        const QueueWeight w = Weigh()(entry);
        if (w.counted)
            bound_.release(w.bytes);
        lock.unlock();
        bound_.notifyRoom();
        return entry;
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
    mutable std::mutex lock_;
    std::condition_variable filled_;
    QueueBound bound_;      // guarded by lock_
    std::deque<T> entries_; // guarded by lock_
};
