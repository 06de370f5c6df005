// The bounded queue of received messages: a full queue holds the putting
// thread until the taker makes room (by count and by bytes, one message always
// fits), the end marker never waits, and after stopWaiting a message that does
// not fit is freed instead of waited for.

#include "connection/BoundedMessageQueue.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "support/ParkedThread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

MessagePtr message(std::uint32_t payload = 0)
{
    return allocateMessage(MSG_PING, payload);
}

TEST(BoundedMessageQueue, FullQueueHoldsThePutterUntilATakeMakesRoom)
{
    struct Case {
        const char* name;
        std::size_t maxMessages;
        std::size_t maxBytes;
        std::uint32_t payload;
    };
    const Case cases[] = {
        {"by count", 2, 1 << 20, 0},
        {"by bytes", 100, 2 * (ProtocolMessage::kHeaderSize + 1000), 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedMessageQueue queue(c.maxMessages, c.maxBytes);
        ASSERT_TRUE(queue.put(message(c.payload)));
        ASSERT_TRUE(queue.put(message(c.payload)));
        std::atomic<bool> third{false};
        std::thread putter([&] { third = queue.put(message(c.payload)); });
        EXPECT_FALSE(third.load());
        queue.take();
        putter.join();
        EXPECT_TRUE(third.load());
        EXPECT_TRUE(queue.put(nullptr)) << "the end marker never waits";
        EXPECT_EQ(queue.size(), 3u);
    }
    // A message larger than the byte bound still goes into an empty queue.
    BoundedMessageQueue small(10, 64);
    EXPECT_TRUE(small.put(message(4096)));
}

TEST(BoundedMessageQueue, AfterStopWaitingWhatDoesNotFitIsFreed)
{
    BoundedMessageQueue queue(1, 1 << 20);
    ASSERT_TRUE(queue.put(message()));
    std::atomic<int> result{-1};
    std::thread putter([&] { result = queue.put(message()) ? 1 : 0; });
    queue.stopWaiting();
    putter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(queue.put(nullptr));
    EXPECT_NE(queue.take(), nullptr);
    EXPECT_EQ(queue.take(), nullptr);
}

// The default bounds, by count and by bytes: the putter is seen parked in
// the queue until a take makes room.
TEST(BoundedMessageQueue, DefaultBoundsParkThePutter)
{
    struct Case {
        const char* name;
        std::size_t fits;
        std::uint32_t payload;
    };
    constexpr std::uint32_t kMiB = 1024 * 1024;
    const Case cases[] = {
        {"by count", BoundedMessageQueue::kDefaultMaxMessages, 0},
        {"by bytes", BoundedMessageQueue::kDefaultMaxBytes / kMiB, kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoundedMessageQueue queue;
        for (std::size_t i = 0; i < c.fits; ++i)
            ASSERT_TRUE(queue.put(message(c.payload)));
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread putter([&] {
            tid = ParkedThread::self();
            queue.put(message(c.payload));
            done = true;
        });
        EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid, queue, [&] { return done.load(); }));
        EXPECT_FALSE(done.load());
        queue.take();
        putter.join();
        EXPECT_EQ(queue.size(), c.fits);
    }
}

} // namespace
