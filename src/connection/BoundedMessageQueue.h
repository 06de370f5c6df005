#pragma once
// A queue of received messages between two threads of one connection,
// bounded so that a server that sends faster than the client handles is held
// back: put waits while the queue holds maxMessages messages or maxBytes
// bytes (an empty queue always takes one message), until take makes room.
// After stopWaiting put never waits: a message beyond the bound is freed,
// since the connection is shutting down. A null entry (the end marker) is
// always taken at once.
//
// Threads: one thread puts, one takes; stopWaiting on any thread. The queue
// owns what it holds and frees what is left at destruction.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

struct ProtocolMessage;

class BoundedMessageQueue {
public:
    static constexpr std::size_t kDefaultMaxMessages = 256;
    static constexpr std::size_t kDefaultMaxBytes = 8 * 1024 * 1024;

    explicit BoundedMessageQueue(std::size_t maxMessages = kDefaultMaxMessages,
                                 std::size_t maxBytes = kDefaultMaxBytes);
    ~BoundedMessageQueue();
    BoundedMessageQueue(const BoundedMessageQueue&) = delete;
    BoundedMessageQueue& operator=(const BoundedMessageQueue&) = delete;

    // Appends message (owned by the queue from now on); false when it was
    // freed instead (full after stopWaiting).
    bool put(ProtocolMessage* message);
    // The oldest entry (the caller owns it), waiting until there is one.
    ProtocolMessage* take();
    void stopWaiting();
    std::size_t size() const;

private:
    bool full() const;

    const std::size_t maxMessages_;
    const std::size_t maxBytes_;
    mutable std::mutex lock_;
    std::condition_variable filled_;
    std::condition_variable room_;
    std::deque<ProtocolMessage*> entries_; // guarded by lock_
    std::size_t bytes_ = 0;                // guarded by lock_
    bool waiting_ = true;                  // guarded by lock_
};
