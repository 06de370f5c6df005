// The delay threads: a post arrives after its delay; closing the poster (the
// application is going) wakes every waiting thread at once and nothing more
// is posted; with no thread to be had, a post is queued at once.

#include "events/ThreadDelayedEventPoster.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/QualifiedAddressPayload.h"
#include "support/TestEventLoop.h"
#include "support/ThreadStartRefusal.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

class ThreadDelayedEventPosterTest : public EventLoopTest {};

// The address is the mark by which the tests tell one event from another; the connection id is the
// same for all of them. The caller owns the event until it hands it to postAfter.
std::unique_ptr<wxThreadEvent> useEvent(std::uint32_t address)
{
    QualifiedAddressPayload p;
    p.address = address;
    p.connectionId = 1;
    std::unique_ptr<wxThreadEvent> e(newThreadEvent(EVENT_USE_DEVICE));
    e->SetPayload(p);
    return e;
}

TEST_F(ThreadDelayedEventPosterTest, PostsArriveAfterTheirDelayInDelayOrder)
{
    EventRecorder rec({EVENT_USE_DEVICE});
    ThreadDelayedEventPoster poster;
    const auto start = std::chrono::steady_clock::now();
    // The longer delay is posted first, so the arrival order 1, 2 can come from the delays alone
    // and not from the order of the calls.
    poster.postAfter(std::chrono::milliseconds(60), useEvent(2));
    poster.postAfter(std::chrono::milliseconds(0), useEvent(1));
    ASSERT_TRUE(rec.waitFor(EVENT_USE_DEVICE, 2));
    // Only a lower bound is checked, so a slow machine cannot fail it. The clock was read before
    // either post, so the span covers the whole 60 ms wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    QualifiedAddressPayload first, second;
    ASSERT_TRUE(rec.payload(0, first));
    ASSERT_TRUE(rec.payload(1, second));
    EXPECT_EQ(first.address, 1u);
    EXPECT_EQ(second.address, 2u);
    // The count is waited for, because the arrival of the last event does not promise that it has
    // already dropped to 0.
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return poster.pending() == 0; }));
}

TEST_F(ThreadDelayedEventPosterTest, ClosingWakesTheWaitsAndPostsNothing)
{
    EventRecorder rec({EVENT_USE_DEVICE});
    auto poster = std::make_unique<ThreadDelayedEventPoster>();
    for (std::uint32_t i = 0; i < 4; ++i)
        poster->postAfter(std::chrono::hours(1), useEvent(i));
    // All four waits must be counted before the close, or the drop to 0 below would prove nothing.
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return poster->pending() == 4; }));
    poster->close();
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return poster->pending() == 0; }))
        << "an hour's wait ends as soon as the poster closes";
    // With no delay, event 9 would show up in the pump below if a closed poster still took posts.
    poster->postAfter(std::chrono::milliseconds(0), useEvent(9));
    EXPECT_EQ(poster->pending(), 0);
    poster.reset();
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.size(), 0u);
}

TEST_F(ThreadDelayedEventPosterTest, DestroyingThePosterClosesIt)
{
    EventRecorder rec({EVENT_USE_DEVICE});
    {
        ThreadDelayedEventPoster poster;
        // The 30 ms delay is a tenth of the 300 ms watched below, so a surviving thread would be
        // seen.
        poster.postAfter(std::chrono::milliseconds(30), useEvent(1));
    }
    // Give a thread that wrongly kept waiting its chance to post.
    EXPECT_FALSE(rec.waitFor(EVENT_USE_DEVICE, 1, std::chrono::milliseconds(300)));
}

TEST_F(ThreadDelayedEventPosterTest, WithoutADelayThreadThePostIsQueuedAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to refuse thread starts";
    EventRecorder rec({EVENT_USE_DEVICE});
    LogCapture log;
    ThreadDelayedEventPoster poster;
    {
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active());
        // With an hour's delay, an arrival during the test can only mean that the delay was
        // dropped.
        poster.postAfter(std::chrono::hours(1), useEvent(7));
    }
    EXPECT_EQ(poster.pending(), 0);
    ASSERT_TRUE(rec.waitFor(EVENT_USE_DEVICE, 1));
    QualifiedAddressPayload queued;
    ASSERT_TRUE(rec.payload(0, queued));
    EXPECT_EQ(queued.address, 7u);
    // The message is matched in two halves, which leaves the reason between the brackets open.
    EXPECT_EQ(log.countContaining("Unable to start a delay thread (", wxLOG_Error), 1u);
    EXPECT_EQ(log.countContaining(wxString::Format("); event %d queued at once", EVENT_USE_DEVICE), wxLOG_Error), 1u);

    // Once threads can be had, posts wait their delay again.
    poster.postAfter(std::chrono::hours(1), useEvent(8));
    EXPECT_EQ(poster.pending(), 1);
    // Closing ends the hour's wait for event 8, so event 7 stays the one recorded.
    poster.close();
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.size(), 1u);
}

} // namespace
