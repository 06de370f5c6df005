// The bounded queue: a full queue parks the putter inside it until a take
// makes room, or drops with one told drop per run; exempt entries and an
// empty queue always take; ending the wait releases every parked putter.
// Without a bound it is a plain FIFO whose consumer may also wait for an
// entry or for emptiness, take without waiting and pass entries on itself.

#include "base/BoundedQueue.h"
#include "support/ParkedThread.h"
#include "support/Sandbox.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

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
        EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid, queue, [&] { return done.load(); }));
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
        EXPECT_TRUE(ParkedThread::waitUntilParkedIn(p.tid, queue, [&] { return p.done.load(); }));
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

using Plain = BoundedQueue<std::unique_ptr<int>, Unweighed>;

Plain::Admission putValue(Plain& queue, int v)
{
    return queue.put(std::make_unique<int>(v));
}

TEST(BoundedQueue, UnweighedQueueHasNoBound)
{
    // Even with the smallest limits nothing counts, so nothing waits or drops.
    for (const Plain::WhenFull whenFull : {Plain::WhenFull::Drop, Plain::WhenFull::Wait}) {
        Plain queue(1, 1, whenFull, Plain::Retell::AfterTake);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(putValue(queue, i), Admission::Admitted);
        EXPECT_EQ(queue.size(), 1000u);
        EXPECT_EQ(queue.counted(), 0u);
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(*queue.take(), i);
    }
}

TEST(BoundedQueue, PlainQueueIsAFifoWithEndEntriesAndClear)
{
    Plain q;
    q.put(std::make_unique<int>(1));
    q.put(nullptr);
    q.put(std::make_unique<int>(2));
    auto a = q.take();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 1);
    EXPECT_FALSE(q.take());
    EXPECT_EQ(*q.take(), 2);
    EXPECT_TRUE(q.waitUntilEmpty(std::chrono::milliseconds(0)));
    q.put(std::make_unique<int>(3));
    q.clear();
    EXPECT_EQ(q.size(), 0u);
}

TEST(BoundedQueue, PlainTakeWaitsForAProducer)
{
    Plain q;
    std::thread producer([&] { q.put(std::make_unique<int>(42)); });
    auto v = q.take();
    producer.join();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
}

TEST(BoundedQueue, OnlyAnIdleQueueLeavesAnEntryWithItsCallerAndTryTakeTellsWhatFollows)
{
    Plain queue;
    std::unique_ptr<int> got;
    bool more = true;
    EXPECT_FALSE(queue.tryTake(got, more));
    EXPECT_FALSE(more);
    EXPECT_FALSE(got);

    int asked = 0;
    const auto keep = [&asked] {
        ++asked;
        return true;
    };
    std::unique_ptr<int> mine = std::make_unique<int>(1);
    EXPECT_TRUE(queue.putUnlessIdle(mine, [] { return false; })) << "the caller declined it";
    EXPECT_FALSE(mine);
    EXPECT_EQ(*queue.take(), 1);

    mine = std::make_unique<int>(1);
    EXPECT_FALSE(queue.putUnlessIdle(mine, keep)) << "nothing queued: the caller keeps it";
    ASSERT_TRUE(mine);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(queue.size(), 0u);

    ASSERT_EQ(putValue(queue, 2), Admission::Admitted);
    ASSERT_EQ(queue.put(nullptr), Admission::Admitted) << "an end marker is an entry";
    EXPECT_TRUE(queue.putUnlessIdle(mine, keep)) << "it may not overtake what is queued";
    EXPECT_FALSE(mine);
    EXPECT_EQ(asked, 1) << "keep is asked only of an idle queue";

    struct Step {
        int value; // 0: the end marker
        bool more;
    };
    const Step steps[] = {{2, true}, {0, true}, {1, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.value);
        ASSERT_TRUE(queue.tryTake(got, more));
        if (step.value == 0)
            EXPECT_FALSE(got);
        else
            EXPECT_EQ(got ? *got : -1, step.value);
        EXPECT_EQ(more, step.more);
    }
    EXPECT_FALSE(queue.tryTake(got));
}

TEST(BoundedQueue, EntryWatchersNeverKeepAPutFromTheTaker)
{
    Plain queue;
    EXPECT_FALSE(queue.waitForEntry(std::chrono::milliseconds(0)));
    struct Waiter {
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread thread;
    };
    // The watchers park first, so a put that wakes only the longest waiter
    // would wake a watcher and leave the taker asleep.
    Waiter watcher, timed, taker;
    std::atomic<bool> timedSaw{false};
    std::atomic<int> taken{-1};
    const auto start = [&queue](Waiter& w, auto body) {
        w.thread = std::thread([&w, body] {
            w.tid = ParkedThread::self();
            body();
            w.done = true;
        });
        EXPECT_TRUE(ParkedThread::waitUntilParkedIn(w.tid, queue, [&w] { return w.done.load(); }));
    };
    start(watcher, [&] { queue.waitForEntry(); });
    start(timed, [&] { timedSaw = queue.waitForEntry(std::chrono::seconds(30)); });
    start(taker, [&] {
        std::unique_ptr<int> v = queue.take();
        taken = v ? *v : 0;
    });

    ASSERT_EQ(putValue(queue, 7), Admission::Admitted);
    const bool took =
        Sandbox::waitUntil([&] { return taker.done.load(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    EXPECT_TRUE(took) << "the put left the taker asleep";
    // Woken watchers that found the entry gone wait on; this releases them.
    putValue(queue, 8);
    // Only when the put failed the taker: wake it, whichever waiter a put wakes.
    while (!taker.done.load()) {
        putValue(queue, 9);
        std::this_thread::yield();
    }
    for (Waiter* w : {&watcher, &timed, &taker})
        w->thread.join();
    if (took) {
        EXPECT_EQ(taken.load(), 7);
    }
    EXPECT_TRUE(timedSaw.load());
}

TEST(BoundedQueue, EmptinessWaitEndsWithTheLastTakeOrAClear)
{
    struct Case {
        const char* name;
        bool clear;
    };
    const Case cases[] = {{"taken", false}, {"cleared", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plain queue;
        EXPECT_TRUE(queue.waitUntilEmpty(std::chrono::milliseconds(0)));
        ASSERT_EQ(putValue(queue, 1), Admission::Admitted);
        ASSERT_EQ(putValue(queue, 2), Admission::Admitted);
        EXPECT_FALSE(queue.waitUntilEmpty(std::chrono::milliseconds(0)));
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false}, empty{false};
        std::thread waiter([&] {
            tid = ParkedThread::self();
            empty = queue.waitUntilEmpty(std::chrono::seconds(60));
            done = true;
        });
        EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid, queue, [&] { return done.load(); }));
        if (c.clear) {
            queue.clear();
        } else {
            EXPECT_EQ(*queue.take(), 1);
            EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid.load(), queue, [&] { return done.load(); }))
                << "one entry is still queued";
            EXPECT_EQ(*queue.take(), 2);
        }
        EXPECT_TRUE(
            Sandbox::waitUntil([&] { return done.load(); }, std::chrono::seconds(20), std::chrono::milliseconds(1)))
            << "the wait outlived the emptying";
        waiter.join();
        EXPECT_TRUE(empty.load());
        EXPECT_EQ(queue.size(), 0u);
    }
}

TEST(BoundedQueue, ClearFreesTheEntriesAndMakesRoom)
{
    Queue queue(2, 1000, Queue::WhenFull::Wait, Queue::Retell::AfterTake);
    std::vector<std::weak_ptr<int>> lives;
    for (int id : {1, 2}) {
        Item i = item(id);
        lives.push_back(i.life);
        ASSERT_EQ(queue.put(std::move(i)), Admission::Admitted);
    }
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread putter([&] {
        tid = ParkedThread::self();
        queue.put(item(3));
        done = true;
    });
    EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid, queue, [&] { return done.load(); }));
    queue.clear();
    for (const std::weak_ptr<int>& life : lives)
        EXPECT_TRUE(life.expired());
    const bool admitted =
        Sandbox::waitUntil([&] { return done.load(); }, std::chrono::seconds(10), std::chrono::milliseconds(1));
    EXPECT_TRUE(admitted) << "the clear left the putter waiting for room";
    if (!admitted)
        queue.setWaiting(false);
    putter.join();
    EXPECT_EQ(queue.counted(), 1u);
    Item got;
    ASSERT_TRUE(queue.tryTake(got));
    EXPECT_EQ(got.id, 3);
}

} // namespace
