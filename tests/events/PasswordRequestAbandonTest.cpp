// A key-password request whose asker gives up: it returns without an answer
// when abandoned, a late answer then writes into a record that is still
// there, and an answer that comes in time still arrives.

#include "events/EventIds.h"
#include "events/GetPasswordPayload.h"
#include "events/PasswordRequest.h"
#include "support/TestEventLoop.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

class PasswordRequestAbandonTest : public EventLoopTest {};

TEST_F(PasswordRequestAbandonTest, AbandonedRequestReturnsAndALateAnswerIsIgnored)
{
    EventRecorder rec({EVENT_GET_PASSWORD}, false);
    std::atomic<bool> abandon{false};
    wxString password = "unchanged";
    auto asked = std::async(std::launch::async, [&] {
        return PasswordRequest::ask(
            "Key password?", password, [&] { return abandon.load(); }, 5ms);
    });
    ASSERT_TRUE(rec.waitFor(EVENT_GET_PASSWORD));
    EXPECT_EQ(asked.wait_for(50ms), std::future_status::timeout) << "it waits until answered or abandoned";
    abandon = true;
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(asked.get());
    EXPECT_EQ(password, "unchanged");

    // The asker has gone; its wait record is kept for a late answer.
    GetPasswordPayload late;
    ASSERT_TRUE(rec.payload(0, late));
    PasswordRequest::answer(late, "too late");
}

TEST_F(PasswordRequestAbandonTest, AlreadyAbandonedRequestIsNotQueued)
{
    EventRecorder rec({EVENT_GET_PASSWORD}, false);
    wxString password;
    auto asked =
        std::async(std::launch::async, [&] { return PasswordRequest::ask("p", password, [] { return true; }); });
    EXPECT_FALSE(asked.get());
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.size(), 0u);
}

TEST_F(PasswordRequestAbandonTest, AnswerInTimeArrives)
{
    EventRecorder rec({EVENT_GET_PASSWORD}, false);
    wxString password;
    auto asked = std::async(std::launch::async, [&] {
        return PasswordRequest::ask(
            "p", password, [] { return false; }, 1ms);
    });
    ASSERT_TRUE(rec.waitFor(EVENT_GET_PASSWORD));
    GetPasswordPayload request;
    ASSERT_TRUE(rec.payload(0, request));
    PasswordRequest::answer(request, "secret");
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(password, "secret");
}

} // namespace
