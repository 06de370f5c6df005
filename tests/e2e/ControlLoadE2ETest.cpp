// Another local user (uid 65534) against the real program's control channel:
// socket connections that ask for a large answer and never read it, and a
// writer of the request pipe that never ends its line or never reads its
// answer. Root keeps getting its answers, over the socket and with "-t",
// and the program's memory stays bounded.

#include "support/ControlClient.h"
#include "support/ProcessStats.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"
#include "support/UnreadAnswerHog.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int NOBODY = 65534;
constexpr int DEVICES = 399;
constexpr long kMemoryBoundKiB = ProcessStats::residentBoundKiB(100 * 1024);

class ControlLoadE2ETest : public RunningClientTest {
protected:
    void SetUp() override
    {
        ProcessStats::keepSmallQuarantine();
        RunningClientTest::SetUp();
    }

    void TearDown() override
    {
        RunningClientTest::TearDown();
        server_.stop();
    }

    // A server with DEVICES devices, all of them listed.
    void addServerWithManyDevices()
    {
        std::vector<std::string> args = {"--serial", "MANY", "--hostname", "many"};
        for (int d = 1; d <= DEVICES; ++d)
            args.insert(args.end(), {"--device", "1209:bc01:" + std::to_string(d) + ":Device number " +
                                                     std::to_string(d) + " with a longer product name:1"});
        const int port = server_.start(args);
        ASSERT_GT(port, 0) << server_.output();
        ASSERT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).out, "OK\n");
        ASSERT_TRUE(Sandbox::waitUntil([&] { return listedDevices(sandbox_.controlClient().request("LIST").answer); },
                                       60s, 50ms))
            << sandbox_.log().substr(0, 4000);
    }

    static bool listedDevices(const std::string& list) { return countOf(list, "(many.") == DEVICES; }

    long rss() const { return ProcessStats::residentKiB(program_->pid()); }

    SandboxedFakeServer server_{sandbox_, "many_devices"};
};

TEST_F(ControlLoadE2ETest, UnreadAnswersOfAnotherUserNeitherLockRootOutNorGrowMemory)
{
#if defined(__SANITIZE_THREAD__)
    // Its bounds are of memory and time, which the race checker's shadow
    // memory and slowdown make meaningless; the other builds run it.
    GTEST_SKIP() << "a load test: not under ThreadSanitizer";
#endif
    addServerWithManyDevices();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(ProcessStats::commandName(program_->pid()), "bcclient");
    const std::size_t stateBytes = sandbox_.controlClient().request("GET CLIENT STATE").answer.size();
    ASSERT_GT(stateBytes, 200u * 1024) << "the answer the other user leaves unread must be large";

    UnreadAnswerHog hog("/tmp/bcclient_ipc/socket", NOBODY, "GET CLIENT STATE", sandbox_.mountNamespacePath());
    ASSERT_TRUE(hog.started());
    // The other user has taken every slot it may have, and its first
    // answers have been dropped and their slots taken again.
    EXPECT_TRUE(sandbox_.waitForLog("IPC Server refused a local connection", 60s)) << sandbox_.log().substr(0, 4000);
    EXPECT_TRUE(sandbox_.waitForLog("not taken within", 60s)) << sandbox_.log().substr(0, 4000);

    long highest = 0;
    for (int sample = 0; sample < 20; ++sample) {
        SCOPED_TRACE("sample " + std::to_string(sample));
        const ControlClient::Reply list = sandbox_.controlClient().request("LIST", 60s);
        EXPECT_TRUE(list.closed) << list.error;
        EXPECT_TRUE(listedDevices(list.answer)) << list.answer.substr(0, 500);

        const ProcessResult listed = sandbox_.control("LIST");
        EXPECT_EQ(listed.exitCode, 0) << listed.err;
        EXPECT_TRUE(listedDevices(listed.out)) << listed.out.substr(0, 500);

        // The other user itself is served or told why, never sent away with nothing.
        const ProcessResult theirs = sandbox_.control("LIST", NOBODY);
        if (theirs.exitCode == 0)
            EXPECT_TRUE(listedDevices(theirs.out)) << theirs.out.substr(0, 500);
        else
            EXPECT_EQ(theirs.exitCode, 2) << theirs.out << theirs.err;
        EXPECT_NE(theirs.out, "\n");

        const long now = rss();
        EXPECT_GT(now, 0);
        EXPECT_LT(now, kMemoryBoundKiB) << now << " KiB resident";
        highest = std::max(highest, now);
    }
    RecordProperty("rss_kib_highest_under_load", static_cast<int>(highest));

    hog.stop();
    // The dropped connections have let go of their answers once root is served again.
    EXPECT_TRUE(listedDevices(sandbox_.controlClient().request("LIST", 60s).answer));
    EXPECT_LT(rss(), kMemoryBoundKiB);
    // Refusals come by the thousand, their lines once per interval.
    EXPECT_LT(sandbox_.logCount("IPC Server refused a local connection"), 10u);
}

// A writer of the request pipe as the other user, holding the pipe open.
class PipeWriter {
public:
    PipeWriter(Sandbox& sandbox, const std::string& shellWrite)
    {
        // Fd 3 stays open in the sleeping shell; the marker tells the write has ended.
        const std::string script = "exec 3>/tmp/bcclient; " + shellWrite + " >&3; : >/tmp/pipe_written; exec sleep 600";
        started_ = process_.start(sandbox.inside({"sh", "-c", script}, NOBODY));
    }
    ~PipeWriter()
    {
        process_.signal(SIGKILL);
        process_.wait(10s);
    }
    bool started() const { return started_; }

private:
    Subprocess process_;
    bool started_ = false;
};

TEST_F(ControlLoadE2ETest, PipeWritersOfAnotherUserCannotStopOrCorruptThePipeChannel)
{
    const std::string version = sandbox_.controlClient().request("VERSION").answer;
    ASSERT_FALSE(version.empty());
    const struct {
        const char* name;
        const char* write;      // shell command whose output goes to the request pipe
        const char* awaitedLog; // logged once the program has let go of what was written
    } cases[] = {
        // 64 KiB without a line end, and the writer never reads an answer.
        {"no line end", "head -c 65536 /dev/zero | tr '\\000' X",
         "IPC Server dropped a pipe request without a line end (more than 1023 bytes)"},
        // One byte held open: it must not become the start of root's request.
        {"partial line", "printf X", "IPC Server dropped a pipe request without a line end (1 bytes)"},
        // A whole request whose writer never opens the response pipe.
        {"unread answer", "printf 'VERSION\\n'", "nobody opened the response pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(sandbox_.insidePath("/tmp/pipe_written").c_str());
        const std::size_t logged = sandbox_.logCount(c.awaitedLog);
        PipeWriter writer(sandbox_, c.write);
        ASSERT_TRUE(writer.started());
        ASSERT_TRUE(sandbox_.waitForFile("/tmp/pipe_written", true, 30s));
        // The socket is never held up by the pipe.
        EXPECT_EQ(sandbox_.controlClient().request("VERSION", 5s).answer, version);
        // Pipes carry no writer's identity: a request written before the
        // program has let go would share the other user's line.
        EXPECT_TRUE(Sandbox::waitUntil([&] { return sandbox_.logCount(c.awaitedLog) > logged; }, 10s))
            << sandbox_.log().substr(0, 4000);
        const ControlClient::Reply reply = sandbox_.controlClient().pipeRequest("VERSION", 10s);
        EXPECT_TRUE(reply.closed) << reply.error;
        EXPECT_EQ(reply.answer, version);
    }
}

} // namespace
