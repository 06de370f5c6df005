#pragma once
// A queue of received messages between two threads of one connection,
// bounded so that a server that sends faster than the client handles is held
// back: put waits while the queue holds maxMessages messages or maxBytes
// bytes (an empty queue always takes one message), until take makes room.
// After stopWaiting put never waits: a message beyond the bound is dropped,
// since the connection is shutting down. A null entry (the end marker) is
// always taken at once.
//
// Threads: one thread puts, one takes; stopWaiting on any thread. What is
// left at destruction goes with the queue.

#include "base/BoundedQueue.h"
#include "connection/ProtocolMessage.h"

#include <cstddef>

class BoundedMessageQueue {
public:
    static constexpr std::size_t kDefaultMaxMessages = 256;
    static constexpr std::size_t kDefaultMaxBytes = 8 * 1024 * 1024;

    explicit BoundedMessageQueue(std::size_t maxMessages = kDefaultMaxMessages,
                                 std::size_t maxBytes = kDefaultMaxBytes);
    BoundedMessageQueue(const BoundedMessageQueue&) = delete;
    BoundedMessageQueue& operator=(const BoundedMessageQueue&) = delete;

    // Appends message; false when it was dropped instead (full after
    // stopWaiting).
    bool put(MessagePtr message);
    // The oldest entry, waiting until there is one.
    MessagePtr take();
    void stopWaiting();
    std::size_t size() const;

private:
    // The end marker counts as an entry but never waits.
    struct Weigh {
        QueueWeight operator()(const MessagePtr& m) const { return {!m, true, m ? m->size() : 0}; }
    };

    BoundedQueue<MessagePtr, Weigh> queue_;
};
