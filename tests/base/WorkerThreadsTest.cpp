// A group of threads that end by themselves: reapEnded joins the ended ones
// and never waits for one still running, joinAll waits for every one, and a
// refused start adds nothing.

#include "base/WorkerThreads.h"
#include "support/Gate.h"
#include "support/Sandbox.h"
#include "support/ThreadStartRefusal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

TEST(WorkerThreadsTest, ReapEndedJoinsTheEndedAndLeavesTheRunning)
{
    Gate gate;
    WorkerThreads group;
    std::atomic<int> quick{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(group.start([&] { ++quick; }));
    std::atomic<bool> slowDone{false};
    ASSERT_TRUE(group.start([&] {
        gate.pass();
        slowDone = true;
    }));
    ASSERT_TRUE(Sandbox::waitUntil([&] { return quick == 3 && group.running() == 1; }, 10s));
    EXPECT_EQ(group.held(), 4u) << "ended threads stay until reaped";

    // On a thread of its own, so that a reap that waits for the running one
    // shows as a reap that does not return.
    std::atomic<bool> reaped{false};
    WorkerThread reaper;
    ASSERT_TRUE(reaper.start([&] {
        group.reapEnded();
        reaped = true;
    }));
    const bool returned = Sandbox::waitUntil([&] { return reaped.load(); }, 10s);
    gate.open();
    reaper.join();
    EXPECT_TRUE(returned) << "reapEnded waited for a thread still running";
    EXPECT_EQ(group.held(), 1u);

    group.joinAll();
    EXPECT_TRUE(slowDone);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(group.held(), 0u);
}

TEST(WorkerThreadsTest, JoinAllWaitsForEveryThread)
{
    Gate gate;
    std::atomic<int> finished{0};
    WorkerThreads group;
    constexpr int kThreads = 4;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_TRUE(group.start([&] {
            gate.pass();
            ++finished;
        }));
    EXPECT_EQ(group.running(), static_cast<std::size_t>(kThreads));
    gate.open();
    group.joinAll();
    EXPECT_EQ(finished.load(), kThreads);
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(group.held(), 0u);

    // The group serves on after a joinAll.
    std::atomic<bool> ran{false};
    ASSERT_TRUE(group.start([&] { ran = true; }));
    group.joinAll();
    EXPECT_TRUE(ran);
}

TEST(WorkerThreadsTest, ARefusedStartAddsNoThread)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to refuse thread starts";
    WorkerThreads group;
    std::atomic<bool> ran{false};
    {
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active());
        const ThreadStart started = group.start([&] { ran = true; });
        EXPECT_FALSE(started);
        EXPECT_FALSE(started.refusal.empty());
    }
    EXPECT_EQ(group.running(), 0u);
    EXPECT_EQ(group.held(), 0u);
    group.joinAll();
    EXPECT_FALSE(ran);
}

} // namespace
