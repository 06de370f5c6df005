// The system-log target. No syslog daemon runs on these machines, so the test
// plays one (logtest::captureSyslog): the real target logs in a child process
// whose /dev/log is a socket of the test's own. Needs root; skipped otherwise.

#include "LogTestSupport.h"
#include "support/TestEventLoop.h"

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "log/PosixEventLog.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

class PosixEventLogTest : public EventLoopTest {};

using logtest::captureSyslog;
using logtest::parse;
using logtest::SyslogCapture;
using logtest::SyslogLine;

} // namespace

TEST_F(PosixEventLogTest, EveryRecordReachesTheSystemLogAtAlertAsOneLine)
{
    // The levels differ from case to case, yet the checks below expect one priority for all of
    // them, so the level must not leak into the syslog header.
    struct Case {
        wxLogLevel level;
        std::string text;
        std::string shown; // empty: the text unchanged
    };
    const std::vector<Case> cases = {
        {wxLOG_Error, "an error record", ""},
        {wxLOG_Debug, "a debug record", ""},
        {wxLOG_FatalError, "a fatal record", ""},
        {wxLOG_Warning, "format %s %n 100% stays text", ""},
        {wxLOG_Message, "two\nlines\r\x1b[2J", "two\\nlines\\r\\x1b[2J"},
        {wxLOG_Info,
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac",
         ""},
    };
    // The callback runs in the child process, so it holds no checks; everything is judged from the
    // datagrams that come back.
    const SyslogCapture capture = captureSyslog([&cases] {
        // openlog keeps the pointer it is given, which a string literal outlives. LOG_PID is left
        // out because a process number after the name would break the comparison of afterHeader
        // below.
        openlog("Brindlecove Client", LOG_CONS, 0);
        {
            PosixEventLog log(false);
            logtest::ScopedActiveTarget active(&log);
            wxLogError("%s", cases[0].text);
            const wxLogRecordInfo info(__FILE__, __LINE__, __func__, nullptr);
            // The other records go straight to LogRecord: wxLogFatalError, for one, would end the
            // process after logging.
            for (std::size_t i = 1; i < cases.size(); ++i)
                log.LogRecord(cases[i].level, wxString::FromUTF8(cases[i].text), info);
        }
    });
    if (!capture.failure.empty())
        GTEST_SKIP() << "no private /dev/log here: " << capture.failure;

    // Fatal on a mismatch, since the loop indexes the datagrams by case. It also shows that the
    // record with a line break was not split in two.
    ASSERT_EQ(capture.datagrams.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        const SyslogLine line = parse(capture.datagrams[i]);
        // The low three bits hold the priority and the rest the facility: a user-facility alert is
        // 1 * 8 + 1 = 9, and 9 & 7 = 1, which is LOG_ALERT.
        EXPECT_EQ(line.priority & LOG_PRIMASK, LOG_ALERT) << capture.datagrams[i];
        EXPECT_EQ(line.afterHeader, "Brindlecove Client: " + (cases[i].shown.empty() ? cases[i].text : cases[i].shown));
    }
}

TEST_F(PosixEventLogTest, ClearLogFindsNoHandlerAndChangesNothing)
{
    // Bound before the target is created, so a handler bound by the target would run first and
    // could keep the event from arriving here.
    EventRecorder fallThrough({EVENT_CLEAR_LOG, EVENT_LOG_CLEARED});
    PosixEventLog log(false);
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(fallThrough.count(EVENT_CLEAR_LOG), 1u);
    EXPECT_EQ(fallThrough.count(EVENT_LOG_CLEARED), 0u);
}

TEST_F(PosixEventLogTest, OnAndroidPrintsLocalTimeAndTextToStandardOutput)
{
    // POSIX counts offsets west of UTC, so -05:30 lies east of it: 12:00 UTC reads 17:30. A stamp
    // in UTC would not match.
    logtest::ScopedTimeZone zone("XYZ-05:30");
    PosixEventLog log(true);
    const wxLogRecordInfo info(__FILE__, __LINE__, __func__, nullptr);
    logtest::CapturedStream out(stdout);
    const long before = logtest::nowSeconds();
    log.LogRecord(wxLOG_Error, "on android", info);
    log.LogRecord(wxLOG_Debug, "100% %s", info);
    const long after = logtest::nowSeconds();
    const auto lines = logtest::splitLines(out.text());

    ASSERT_EQ(lines.size(), 2u);
    // The clock may tick between the two records, so a stamp of any second from before to after is
    // accepted.
    const auto stamps = logtest::localStampsBetween(before, after, "%c");
    const std::string suffixes[] = {": on android", ": 100% %s"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i]);
        // Guards the unsigned subtraction below, which would wrap on a line shorter than its
        // suffix.
        ASSERT_GT(lines[i].size(), suffixes[i].size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - suffixes[i].size()), suffixes[i]);
        EXPECT_THAT(stamps, ::testing::Contains(lines[i].substr(0, lines[i].size() - suffixes[i].size())));
    }
}
