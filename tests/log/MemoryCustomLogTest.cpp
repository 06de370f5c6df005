// The memory log target: kept records, their announcements, "CLEAR LOG",
// records of worker threads.

#include "LogTestSupport.h"
#include "support/TestEventLoop.h"

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LogItemEvent.h"
#include "events/PayloadAccess.h"
#include "log/MemoryCustomLog.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <wx/thread.h>

namespace {

class MemoryCustomLogTest : public EventLoopTest {};

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void; a wrong payload
// is reported and the test goes on with the item as it stands.
LogItemEvent announced(const EventRecorder& recorder, std::size_t i)
{
    LogItemEvent item;
    EXPECT_TRUE(payloadIs<LogItemEvent>(recorder.at(i)));
    readPayload(recorder.at(i), item);
    return item;
}

} // namespace

// Calls LogRecord directly, so the test chooses every field of the record info, then compares the
// kept records with the events.
TEST_F(MemoryCustomLogTest, KeepsEachRecordAndAnnouncesItWithTheSameValues)
{
    EventRecorder items({EVENT_LOG_ITEM});
    MemoryCustomLog log;
    const wxLogRecordInfo first("first.cpp", 11, "firstFunction", "comp");
    wxLogRecordInfo second("second.cpp", 22, "secondFunction", nullptr);
    // A fixed time and an attached value show that the caller's info is kept, not just the message
    // and source position.
    second.timestampMS = 1234567;
    second.StoreValue("wx.sys_error", 5);
    log.LogRecord(wxLOG_Error, "an error", first);
    log.LogRecord(wxLOG_Debug, "two\nlines", second);

    const auto records = log.records();
    // Fatal on a mismatch, since the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    // The numbers are wxWidgets' own levels: 1 is wxLOG_Error and 6, further down, is wxLOG_Debug.
    EXPECT_EQ(records[0].level, 1u);
    EXPECT_EQ(records[0].message, "an error");
    EXPECT_STREQ(records[0].info.filename, "first.cpp");
    EXPECT_EQ(records[0].info.line, 11);
    EXPECT_STREQ(records[0].info.func, "firstFunction");
    EXPECT_STREQ(records[0].info.component, "comp");
    EXPECT_EQ(records[1].level, 6u);
    // Kept as one line: control characters are written as escapes.
    EXPECT_EQ(records[1].message, "two\\nlines");
    EXPECT_EQ(records[1].info.timestampMS, 1234567);
    wxUIntPtr sysError = 0;
    EXPECT_TRUE(records[1].info.GetNumValue("wx.sys_error", &sysError));
    EXPECT_EQ(sysError, 5u);

    // The events are compared only after the loop has run, while records() above is checked
    // without pumping.
    TestEventLoop::pumpEvents();
    ASSERT_EQ(items.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const LogItemEvent item = announced(items, i);
        EXPECT_EQ(item.level, records[i].level);
        EXPECT_EQ(item.message, records[i].message);
        EXPECT_STREQ(item.info.filename, records[i].info.filename);
        EXPECT_EQ(item.info.line, records[i].info.line);
        EXPECT_EQ(item.info.timestampMS, records[i].info.timestampMS);
        EXPECT_EQ(item.info.threadId, records[i].info.threadId);
    }
    EXPECT_TRUE(announced(items, 1).info.GetNumValue("wx.sys_error", &sysError));
}

TEST_F(MemoryCustomLogTest, KeepsTheNewestRecordsThroughWxLogUpToTheDefaultBound)
{
    MemoryCustomLog log;
    // Declared after log and so destroyed first: the previous target is active again before log
    // goes away.
    logtest::ScopedActiveTarget active(&log);
    // Logging twice the bound makes the first half drop out. With a bound of N, records N to 2N -
    // 1 remain, so the front is number kRecords / 2.
    constexpr int kRecords = 2 * static_cast<int>(MemoryCustomLog::kDefaultMaxRecords);
    for (int i = 0; i < kRecords; ++i)
        wxLogMessage("record %d", i);
    const auto records = log.records();
    ASSERT_EQ(records.size(), MemoryCustomLog::kDefaultMaxRecords);
    EXPECT_EQ(records.front().message, wxString::Format("record %d", kRecords / 2));
    EXPECT_EQ(records.back().message, wxString::Format("record %d", kRecords - 1));
    EXPECT_EQ(records.back().level, static_cast<std::uint32_t>(wxLOG_Message));
    // The wxLogMessage macro supplies the source file by itself, unlike the direct LogRecord calls
    // in other tests.
    EXPECT_STREQ(records.back().info.filename, __FILE__);
    TestEventLoop::pumpEvents();
}

TEST_F(MemoryCustomLogTest, ClearDropsEveryRecordAndAnnouncesItOnceEvenWhenEmpty)
{
    // Bound before the target's handler: it sees the clear request only if
    // the target passes it on.
    EventRecorder events({EVENT_CLEAR_LOG, EVENT_LOG_CLEARED, EVENT_LOG_ITEM});
    MemoryCustomLog log;
    log.LogRecord(wxLOG_Message, "one", wxLogRecordInfo());
    log.LogRecord(wxLOG_Warning, "two", wxLogRecordInfo());

    // The clear is requested by event, as another part of the program would do it, and takes
    // effect while the loop is pumped.
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(events.count(EVENT_LOG_ITEM), 2u);
    EXPECT_EQ(events.count(EVENT_LOG_CLEARED), 1u);
    EXPECT_EQ(events.count(EVENT_CLEAR_LOG), 0u);
    // Two items and one cleared notice make three events, so this looks at index 2: the last event
    // must carry no payload.
    EXPECT_FALSE(hasPayload(events.at(events.size() - 1)));

    // Resets the counts so that the second request, which meets an empty log, is judged alone.
    events.clear();
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(events.count(EVENT_LOG_CLEARED), 1u);
    EXPECT_EQ(events.count(EVENT_CLEAR_LOG), 0u);

    // A cleared target must still accept records, and the new one must be the only one.
    log.LogRecord(wxLOG_Error, "after the clear", wxLogRecordInfo());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "after the clear");
    TestEventLoop::pumpEvents();
}

TEST_F(MemoryCustomLogTest, DestructionUnbindsTheClearHandler)
{
    EventRecorder fallThrough({EVENT_CLEAR_LOG, EVENT_LOG_CLEARED});
    {
        // The inner block ends the target's life before the request is queued.
        MemoryCustomLog log;
    }
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    // With no target left to consume it, the request reaches the recorder: one here, against none
    // while a target is alive.
    EXPECT_EQ(fallThrough.count(EVENT_CLEAR_LOG), 1u);
    EXPECT_EQ(fallThrough.count(EVENT_LOG_CLEARED), 0u);
}

TEST_F(MemoryCustomLogTest, RecordsOfWorkerThreadsArriveOnTheMainThreadWithTheirThreadIds)
{
    EventRecorder items({EVENT_LOG_ITEM});
    MemoryCustomLog log;
    logtest::ScopedActiveTarget active(&log);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    // Sized before any thread starts, so the vector never reallocates and each worker writes only
    // its own element without a lock. The ids are read after the joins.
    std::vector<wxThreadIdType> ids(kThreads);
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([t, &ids] {
            ids[t] = wxThread::GetCurrentId();
            for (int i = 0; i < kEach; ++i)
                wxLogMessage("thread %d record %d", t, i);
        });
    }
    // Meanwhile the main thread reads the records and logs its own.
    for (int i = 0; i < 100; ++i) {
        (void)log.records();
        wxLogMessage("main record %d", i);
    }
    for (auto& w : workers)
        w.join();
    // wxWidgets buffers what other threads log until the main thread flushes it to the active
    // target. Flushing before the joins could miss late records.
    wxLog::FlushActive();

    const auto records = log.records();
    // 4 threads with 50 records each plus 100 from the main thread make 300.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach + 100));
    // Holds the next expected record number per thread id, starting at 0. Records of different
    // threads may interleave freely; only the order within one thread is checked.
    std::map<wxThreadIdType, int> nextOf;
    int mainSeen = 0;
    for (const LogItem& r : records) {
        if (r.message.StartsWith("main record")) {
            EXPECT_EQ(r.message, wxString::Format("main record %d", mainSeen++));
            EXPECT_EQ(r.info.threadId, wxThread::GetMainId());
            continue;
        }
        int t = -1;
        int i = -1;
        // Both numbers must parse before t is used as an index into ids, hence the fatal checks
        // here and below.
        ASSERT_EQ(std::sscanf(r.message.utf8_str().data(), "thread %d record %d", &t, &i), 2) << r.message;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(r.info.threadId, ids[t]);
        EXPECT_EQ(i, nextOf[ids[t]]++) << "each thread's records keep their order";
    }
    EXPECT_EQ(mainSeen, 100);
    TestEventLoop::pumpEvents();
    // One announcement per record, whichever thread logged it.
    EXPECT_EQ(items.size(), records.size());
}

// Uses a small explicit bound: with room for 3, records 1 and 2 of the five drop out and 3 to 5
// stay, oldest first.
TEST_F(MemoryCustomLogTest, KeepsOnlyTheNewestRecordsUpToItsBound)
{
    MemoryCustomLog log(3);
    for (int i = 1; i <= 5; ++i)
        log.LogRecord(wxLOG_Message, wxString::Format("record %d", i), wxLogRecordInfo());
    const auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].message, "record 3");
    EXPECT_EQ(records[2].message, "record 5");
}
