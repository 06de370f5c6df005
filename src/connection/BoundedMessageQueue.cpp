/*
 * Forwards to a BoundedQueue set up to make a put wait when full, until stopWaiting turns that
 * off.
 */
#include "connection/BoundedMessageQueue.h"

BoundedMessageQueue::BoundedMessageQueue(std::size_t maxMessages, std::size_t maxBytes)
    : queue_(maxMessages, maxBytes, QueueBound::WhenFull::Wait, QueueBound::Retell::AfterTake)
{
}

bool BoundedMessageQueue::put(MessagePtr message)
{
    return queue_.put(std::move(message)) == QueueBound::Admission::Admitted;
}

MessagePtr BoundedMessageQueue::take()
{
    return queue_.take();
}

void BoundedMessageQueue::stopWaiting()
{
    // Nothing here turns waiting on again, so this lasts for the queue's life.
    queue_.setWaiting(false);
}

std::size_t BoundedMessageQueue::size() const
{
    return queue_.size();
}
