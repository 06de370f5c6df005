// The bounded buffer for the log records of threads other than the main one.

#include "support/TestEventLoop.h"

#include "log/ThreadLogBuffer.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <wx/log.h>

namespace {

class ThreadLogBufferTest : public EventLoopTest {};

// Logs count numbered records on a thread of its own that logs into buffer.
void logFromAThread(ThreadLogBuffer& buffer, int count)
{
    std::thread worker([&] {
        const ScopedThreadLog scope(buffer);
        for (int i = 0; i < count; ++i)
            wxLogMessage("record %d of the worker", i);
    });
    worker.join();
}

} // namespace

TEST_F(ThreadLogBufferTest, KeepsTheNewestRecordsWhileTheMainThreadIsBusyAndCountsTheOthers)
{
    LogCapture capture;
    ThreadLogBuffer buffer(100);
    // Nothing is handled on the main thread meanwhile.
    logFromAThread(buffer, 1000);
    EXPECT_EQ(buffer.held(), 100u);

    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return capture.countContaining("record 999 of the worker") == 1; }));
    EXPECT_EQ(capture.countContaining("of the worker"), 100u);
    EXPECT_EQ(capture.countContaining("record 900 of the worker"), 1u);
    EXPECT_EQ(capture.countContaining("record 899 of the worker"), 0u);
    EXPECT_EQ(capture.countContaining("900 log records of other threads were dropped", wxLOG_Warning), 1u);
    EXPECT_EQ(buffer.held(), 0u);

    // What comes later is passed on as it comes, with nothing dropped.
    logFromAThread(buffer, 10);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return capture.countContaining("record 9 of the worker") == 1; }));
    EXPECT_EQ(capture.countContaining("of the worker"), 110u);
    EXPECT_EQ(capture.countContaining("were dropped"), 1u);
}

TEST_F(ThreadLogBufferTest, RecordsKeepTheirLevelsAndOrder)
{
    LogCapture capture;
    ThreadLogBuffer buffer;
    std::thread worker([&] {
        const ScopedThreadLog scope(buffer);
        wxLogError("first");
        wxLogWarning("second");
        wxLogMessage("third");
    });
    worker.join();
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return capture.lines().size() >= 3; }));
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_EQ(capture.lines()[0].level, wxLOG_Error);
    EXPECT_EQ(capture.lines()[0].text, "first");
    EXPECT_EQ(capture.lines()[1].level, wxLOG_Warning);
    EXPECT_EQ(capture.lines()[1].text, "second");
    EXPECT_EQ(capture.lines()[2].level, wxLOG_Message);
    EXPECT_EQ(capture.lines()[2].text, "third");
}
