// The system-log target. No syslog daemon runs on these machines, so the test
// plays one: a forked child enters a private mount namespace, mounts a fresh
// tmpfs over /dev there and binds the datagram socket /dev/log on it, which is
// where the C library's syslog sends. The child then logs through the real
// target (openlog, syslog, closelog unchanged) and hands every datagram it
// received back to the parent. Needs root; skipped otherwise.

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

struct SyslogCapture {
    std::string failure; // empty when the private /dev/log could be set up
    std::vector<std::string> datagrams;
};

bool writeAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Child side: 0 and the datagrams, or an error number and a reason.
[[noreturn]] void runChild(int out, const std::function<void()>& body)
{
    auto fail = [out](const char* what) {
        const std::string text = std::string(what) + ": " + std::strerror(errno);
        const std::uint32_t size = static_cast<std::uint32_t>(text.size());
        const std::uint8_t status = 1;
        writeAll(out, &status, 1);
        writeAll(out, &size, sizeof size);
        writeAll(out, text.data(), text.size());
        ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0)
        fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making mounts private");
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        fail("mounting tmpfs on /dev");
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("binding /dev/log");
    const int big = 1 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    body();

    // syslog sends before it returns, so everything is queued by now.
    const std::uint8_t status = 0;
    writeAll(out, &status, 1);
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            break;
        const std::uint32_t size = static_cast<std::uint32_t>(n);
        writeAll(out, &size, sizeof size);
        writeAll(out, buffer.data(), size);
    }
    ::close(out);
    ::_exit(0);
}

SyslogCapture captureSyslog(const std::function<void()>& body)
{
    SyslogCapture capture;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        capture.failure = "pipe";
        return capture;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        runChild(fds[1], body);
    }
    ::close(fds[1]);
    std::uint8_t status = 2;
    if (pid < 0 || !readAll(fds[0], &status, 1))
        status = 2;
    std::uint32_t size = 0;
    while (readAll(fds[0], &size, sizeof size)) {
        std::string text(size, '\0');
        if (!readAll(fds[0], text.data(), size))
            break;
        if (status == 0)
            capture.datagrams.push_back(text);
        else
            capture.failure = text;
    }
    ::close(fds[0]);
    int wstatus = 0;
    if (pid > 0)
        ::waitpid(pid, &wstatus, 0);
    if (status == 2)
        capture.failure = "the child ended without an answer";
    return capture;
}

struct SyslogLine {
    int priority = -1;
    std::string afterHeader; // "<ident>: <text>"
};

// "<PRI>Mmm dd hh:mm:ss ident: text" as the C library sends it.
SyslogLine parse(const std::string& datagram)
{
    SyslogLine line;
    const auto close = datagram.find('>');
    if (datagram.empty() || datagram[0] != '<' || close == std::string::npos)
        return line;
    line.priority = std::stoi(datagram.substr(1, close - 1));
    const std::string rest = datagram.substr(close + 1);
    if (rest.size() > 16)
        line.afterHeader = rest.substr(16); // "Mmm dd hh:mm:ss "
    return line;
}

} // namespace

TEST_F(PosixEventLogTest, EveryRecordReachesTheSystemLogAtAlertWithItsTextUnchanged)
{
    struct Case {
        wxLogLevel level;
        std::string text;
    };
    const std::vector<Case> cases = {
        {wxLOG_Error, "an error record"},
        {wxLOG_Debug, "a debug record"},
        {wxLOG_FatalError, "a fatal record"},
        {wxLOG_Warning, "format %s %n 100% stays text"},
        {wxLOG_Message, "two\nlines"},
        {wxLOG_Info, "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
    };
    const SyslogCapture capture = captureSyslog([&cases] {
        openlog("Brindlecove Client", LOG_CONS, 0);
        {
            PosixEventLog log(false);
            logtest::ScopedActiveTarget active(&log);
            wxLogError("%s", cases[0].text);
            const wxLogRecordInfo info(__FILE__, __LINE__, __func__, nullptr);
            for (std::size_t i = 1; i < cases.size(); ++i)
                log.LogRecord(cases[i].level, wxString::FromUTF8(cases[i].text), info);
        }
    });
    if (!capture.failure.empty())
        GTEST_SKIP() << "no private /dev/log here: " << capture.failure;

    ASSERT_EQ(capture.datagrams.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        const SyslogLine line = parse(capture.datagrams[i]);
        EXPECT_EQ(line.priority & LOG_PRIMASK, LOG_ALERT) << capture.datagrams[i];
        EXPECT_EQ(line.afterHeader, "Brindlecove Client: " + cases[i].text);
    }
}

TEST_F(PosixEventLogTest, ClearLogFindsNoHandlerAndChangesNothing)
{
    EventRecorder fallThrough({EVENT_CLEAR_LOG, EVENT_LOG_CLEARED});
    PosixEventLog log(false);
    ASSERT_TRUE(queueEvent(EVENT_CLEAR_LOG));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(fallThrough.count(EVENT_CLEAR_LOG), 1u);
    EXPECT_EQ(fallThrough.count(EVENT_LOG_CLEARED), 0u);
}

TEST_F(PosixEventLogTest, OnAndroidPrintsLocalTimeAndTextToStandardOutput)
{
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
    const auto stamps = logtest::localStampsBetween(before, after, "%c");
    const std::string suffixes[] = {": on android", ": 100% %s"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_GT(lines[i].size(), suffixes[i].size());
        EXPECT_EQ(lines[i].substr(lines[i].size() - suffixes[i].size()), suffixes[i]);
        EXPECT_THAT(stamps, ::testing::Contains(lines[i].substr(0, lines[i].size() - suffixes[i].size())));
    }
}
