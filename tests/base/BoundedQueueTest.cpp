// The bounded queue: a full queue parks the putter inside it until a take
// makes room, or drops with one told drop per run; exempt entries and an
// empty queue always take; ending the wait releases every parked putter.

#include "base/BoundedQueue.h"
#include "support/ParkedThread.h"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

struct Item {
    int id = 0;
    bool exempt = false;
    std::size_t bytes = 0;
    std::shared_ptr<int> life = std::make_shared<int>(0);
};

struct WeighItem {
    QueueWeight operator()(const Item& i) const { return {i.exempt, true, i.bytes}; }
};

using Queue = BoundedQueue<Item, WeighItem>;
using Admission = QueueBound::Admission;

Item item(int id, std::size_t bytes = 0)
{
    Item i;
    i.id = id;
    i.bytes = bytes;
    return i;
}

void waitForTid(const std::atomic<pid_t>& tid)
{
    while (tid.load() == 0)
        std::this_thread::yield();
}

TEST(BoundedQueue, FullQueueParksThePutterUntilATakeMakesRoom)
{
    struct Case {
        const char* name;
        std::size_t maxEntries;
        std::size_t maxBytes;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"by count", 2, 1000, 1},
        {"by bytes", 100, 20, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue(c.maxEntries, c.maxBytes, Queue::WhenFull::Wait, Queue::Retell::AfterTake);
        ASSERT_EQ(queue.put(item(1, c.bytes)), Admission::Admitted);
        ASSERT_EQ(queue.put(item(2, c.bytes)), Admission::Admitted);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::atomic<int> result{-1};
        std::thread putter([&] {
            tid = ParkedThread::self();
            result = static_cast<int>(queue.put(item(3, c.bytes)));
            done = true;
        });
        waitForTid(tid);
        EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid.load(), queue, [&] { return done.load(); }));
        EXPECT_FALSE(done.load());
        Item exempt = item(4);
        exempt.exempt = true;
        EXPECT_EQ(queue.put(std::move(exempt)), Admission::Admitted) << "exempt entries never wait";
        // The exempt entry counts too, so two takes make room.
        EXPECT_EQ(queue.take().id, 1);
        EXPECT_EQ(queue.take().id, 2);
        putter.join();
        EXPECT_EQ(result.load(), static_cast<int>(Admission::Admitted));
        EXPECT_EQ(queue.take().id, 4);
        EXPECT_EQ(queue.take().id, 3);
        EXPECT_EQ(queue.counted(), 0u);
    }
    // An entry larger than the byte bound still goes into an empty queue.
    Queue small(10, 64, Queue::WhenFull::Wait, Queue::Retell::AfterTake);
    EXPECT_EQ(small.put(item(1, 4096)), Admission::Admitted);
}

TEST(BoundedQueue, DroppingQueueTellsTheFirstDropOfEachRun)
{
    struct Case {
        const char* name;
        Queue::Retell retell;
        Admission afterOneTake;
    };
    const Case cases[] = {
        {"again after a take", Queue::Retell::AfterTake, Admission::FirstDrop},
        {"again once emptied", Queue::Retell::AfterEmpty, Admission::Dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue queue(2, 1000, Queue::WhenFull::Drop, c.retell);
        ASSERT_EQ(queue.put(item(1)), Admission::Admitted);
        ASSERT_EQ(queue.put(item(2)), Admission::Admitted);
        Item dropped = item(3);
        std::weak_ptr<int> life = dropped.life;
        EXPECT_EQ(queue.put(std::move(dropped)), Admission::FirstDrop);
        EXPECT_TRUE(life.expired()) << "a dropped entry is freed";
        EXPECT_EQ(queue.put(item(4)), Admission::Dropped);

        EXPECT_EQ(queue.take().id, 1);
        ASSERT_EQ(queue.put(item(5)), Admission::Admitted);
        EXPECT_EQ(queue.put(item(6)), c.afterOneTake);

        EXPECT_EQ(queue.take().id, 2);
        EXPECT_EQ(queue.take().id, 5);
        ASSERT_EQ(queue.put(item(7)), Admission::Admitted);
        ASSERT_EQ(queue.put(item(8)), Admission::Admitted);
        EXPECT_EQ(queue.put(item(9)), Admission::FirstDrop);
        EXPECT_EQ(queue.size(), 2u);
    }
}

TEST(BoundedQueue, EndingTheWaitReleasesEveryParkedPutter)
{
    Queue queue(1, 1000, Queue::WhenFull::Wait, Queue::Retell::AfterTake);
    ASSERT_EQ(queue.put(item(1)), Admission::Admitted);
    struct Putter {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::atomic<int> result{-1};
        std::thread thread;
    };
    Putter putters[2];
    for (Putter& p : putters) {
        p.thread = std::thread([&queue, &p] {
            p.tid = ParkedThread::self();
            p.result = static_cast<int>(queue.put(item(2)));
            p.done = true;
        });
    }
    for (Putter& p : putters) {
        waitForTid(p.tid);
        EXPECT_TRUE(ParkedThread::waitUntilParkedIn(p.tid.load(), queue, [&] { return p.done.load(); }));
    }
    queue.setWaiting(false);
    int first = 0;
    for (Putter& p : putters) {
        p.thread.join();
        EXPECT_NE(p.result.load(), static_cast<int>(Admission::Admitted));
        first += p.result.load() == static_cast<int>(Admission::FirstDrop) ? 1 : 0;
    }
    EXPECT_EQ(first, 1) << "one drop of the run is told";
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.take().id, 1);
}

} // namespace
