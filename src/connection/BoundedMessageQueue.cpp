#include "connection/BoundedMessageQueue.h"

BoundedMessageQueue::BoundedMessageQueue(std::size_t maxMessages, std::size_t maxBytes)
    : maxMessages_(maxMessages), maxBytes_(maxBytes)
{
}

bool BoundedMessageQueue::full() const
{
    return !entries_.empty() && (entries_.size() >= maxMessages_ || bytes_ >= maxBytes_);
}

bool BoundedMessageQueue::put(MessagePtr message)
{
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (message) {
            room_.wait(lock, [this] { return !full() || !waiting_; });
            if (full()) {
                lock.unlock();
                return false;
            }
            bytes_ += message->size();
        }
        entries_.push_back(std::move(message));
    }
    filled_.notify_one();
    return true;
}

MessagePtr BoundedMessageQueue::take()
{
    MessagePtr message;
    {
        std::unique_lock<std::mutex> lock(lock_);
        filled_.wait(lock, [this] { return !entries_.empty(); });
        message = std::move(entries_.front());
        entries_.pop_front();
        if (message)
            bytes_ -= message->size();
    }
    room_.notify_one();
    return message;
}

void BoundedMessageQueue::stopWaiting()
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        waiting_ = false;
    }
    room_.notify_all();
}

std::size_t BoundedMessageQueue::size() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return entries_.size();
}
