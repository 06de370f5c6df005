// The bound on unhandled events of one source: a waiting budget holds the
// poster until the main thread has handled (deleted) an event, a dropping one
// and a stopped one refuse the event instead; a slot comes back whether or
// not a handler ran.

#include "events/EventBudget.h"
#include "events/EventIds.h"
#include "events/StringPayload.h"
#include "support/ParkedThread.h"
#include "support/TestEventLoop.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

constexpr int kId = EVENT_SERVER_TEXT;

TEST(EventBudget, PosterWaitsUntilTheMainThreadHandlesAnEvent)
{
    TestEventLoop::ensureInitialized();
    auto budget = EventBudget::create(2);
    StringPayload p;
    ASSERT_TRUE(budget->post(kId, p));
    ASSERT_TRUE(budget->post(kId, p));
    std::atomic<bool> third{false};
    std::thread poster([&] { third = budget->post(kId, p); });
    // The third waits for room; handling the queued events makes it.
    TestEventLoop::pumpUntil([&] { return third.load(); });
    poster.join();
    EXPECT_TRUE(third.load());
    TestEventLoop::pumpEvents();
    EXPECT_EQ(budget->queued(), 0u);
}

TEST(EventBudget, DroppingAndStoppedBudgetsRefuseWhenFull)
{
    TestEventLoop::ensureInitialized();
    LogCapture log;
    StringPayload p;
    auto dropping = EventBudget::create(1, EventBudget::WhenFull::Drop);
    EXPECT_TRUE(dropping->post(kId, p));
    EXPECT_FALSE(dropping->post(kId, p));
    EXPECT_FALSE(dropping->postString(kId, "x"));
    EXPECT_EQ(log.countContaining("later ones are dropped"), 1u);

    auto waiting = EventBudget::create(1);
    EXPECT_TRUE(waiting->post(kId, p));
    std::atomic<int> result{-1};
    std::thread poster([&] { result = waiting->post(kId, p) ? 1 : 0; });
    waiting->stopWaiting();
    poster.join();
    EXPECT_EQ(result.load(), 0);

    // Deleted unhandled, the events give their slots back all the same.
    TestEventLoop::pumpEvents();
    EXPECT_EQ(dropping->queued(), 0u);
    EXPECT_EQ(waiting->queued(), 0u);
    EXPECT_TRUE(dropping->post(kId, p));
    TestEventLoop::pumpEvents();
}

// A burst beyond the default bound is held back, not dropped: the poster is
// seen parked at the bound, and every event of the burst is queued.
TEST(EventBudget, BurstBeyondTheBoundIsHeldBackNotDropped)
{
    TestEventLoop::ensureInitialized();
    auto budget = EventBudget::create();
    constexpr std::size_t kBurst = EventBudget::kDefaultLimit + 8;
    std::atomic<pid_t> tid{0};
    std::atomic<std::size_t> posted{0};
    std::atomic<bool> done{false};
    std::thread poster([&] {
        tid = ParkedThread::self();
        StringPayload p;
        for (std::size_t i = 0; i < kBurst; ++i)
            posted += budget->post(kId, p) ? 1 : 0;
        done = true;
    });
    EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid, *budget, [&] { return done.load(); }));
    EXPECT_EQ(budget->queued(), EventBudget::kDefaultLimit);
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return done.load(); }));
    poster.join();
    EXPECT_EQ(posted.load(), kBurst);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(budget->queued(), 0u);
}

} // namespace
