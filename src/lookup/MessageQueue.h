#pragma once
// A blocking FIFO of owned messages between producer threads and one consumer. An
// entry holding nothing (a null pointer) is an end marker for the consumer.
// Every method may be called from any thread; the queue's lock guards its list.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

template <class T, class Deleter = std::default_delete<T>> class MessageQueue {
public:
    using Entry = std::unique_ptr<T, Deleter>;

    // Appends at the tail; wakes a waiting consumer when the list was empty.
    void push(Entry entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool wasEmpty = entries_.empty();
        entries_.push_back(std::move(entry));
        if (wasEmpty)
            notEmpty_.notify_all();
    }

    // Takes the head, waiting while the list is empty. The caller owns what it took.
    Entry take()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        notEmpty_.wait(lock, [this] { return !entries_.empty(); });
        Entry head = std::move(entries_.front());
        entries_.pop_front();
        if (entries_.empty())
            emptied_.notify_all();
        return head;
    }

    // Takes the head without waiting; an empty list gives nothing and sets `taken` false.
    Entry tryTake(bool& taken)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken = !entries_.empty();
        if (!taken)
            return Entry();
        Entry head = std::move(entries_.front());
        entries_.pop_front();
        if (entries_.empty())
            emptied_.notify_all();
        return head;
    }

    // Waits until the list holds an entry or the time is up; true when it holds one.
    bool waitUntilNotEmpty(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return notEmpty_.wait_for(lock, timeout, [this] { return !entries_.empty(); });
    }

    // Frees every entry and what it holds.
    void flush()
    {
        std::deque<Entry> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(entries_);
            emptied_.notify_all();
        }
    }

    // Waits until the list is empty or the time is up; true when it is empty.
    bool waitUntilEmpty(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return emptied_.wait_for(lock, timeout, [this] { return entries_.empty(); });
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable emptied_;
    std::deque<Entry> entries_;
};
