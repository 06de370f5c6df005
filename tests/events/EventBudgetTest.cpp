// The bound on unhandled events of one source: a waiting budget holds the
// poster until the main thread has handled (deleted) an event, a dropping one
// and a stopped one refuse the event instead; a slot comes back whether or
// not a handler ran.

#include "events/EventBudget.h"
#include "events/EventIds.h"
#include "events/StringPayload.h"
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

} // namespace
