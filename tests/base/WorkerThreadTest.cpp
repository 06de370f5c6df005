// A worker thread runs its body on a thread of its own and is joined by
// join, by its destructor or when another replaces it; a start the system
// refuses is a result with the reason, and the handle can start again.

#include "base/WorkerThread.h"
#include "support/Gate.h"
#include "support/ThreadStartRefusal.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

TEST(WorkerThreadTest, RunsTheBodyOnAThreadOfItsOwnUntilJoined)
{
    Gate gate;
    std::thread::id ranOn;
    bool finished = false;
    WorkerThread worker;
    EXPECT_FALSE(worker.joinable());
    const ThreadStart started = worker.start([&] {
        ranOn = std::this_thread::get_id();
        gate.pass();
        finished = true;
    });
    ASSERT_TRUE(started);
    EXPECT_TRUE(started.refusal.empty());
    EXPECT_TRUE(worker.joinable());
    gate.open();
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(worker.joinable());
    worker.join(); // a second join does nothing
}

// Every way a handle lets go of a running thread waits for it first.
TEST(WorkerThreadTest, DestroyingOrReplacingARunningThreadJoinsIt)
{
    struct Case {
        const char* name;
        void (*letGo)(WorkerThread& running);
    };
    const Case cases[] = {
        {"destroyed", [](WorkerThread& running) { WorkerThread gone(std::move(running)); }},
        {"replaced", [](WorkerThread& running) { running = WorkerThread(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        bool finished = false;
        WorkerThread worker;
        ASSERT_TRUE(worker.start([&] {
            gate.pass();
            finished = true;
        }));
        gate.open();
        c.letGo(worker);
        EXPECT_TRUE(finished);
        EXPECT_FALSE(worker.joinable());
    }
}

TEST(WorkerThreadTest, ARefusedStartIsAResultWithTheReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to refuse thread starts";
    WorkerThread worker;
    bool ran = false;
    {
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active());
        const ThreadStart started = worker.start([&] { ran = true; });
        EXPECT_FALSE(started);
        EXPECT_FALSE(started.refusal.empty());
        EXPECT_FALSE(worker.joinable());
    }
    EXPECT_FALSE(ran);
    // Once threads can be had again, the same handle starts one.
    ASSERT_TRUE(worker.start([&] { ran = true; }));
    worker.join();
    EXPECT_TRUE(ran);
}

} // namespace
