// The control channel of the real executable: "-t" requests, the pipes and
// the socket reached from outside the sandbox, hostile input, privilege.

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <gtest/gtest.h>
#include <string>

#include "support/ControlClient.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"

namespace {

using namespace std::chrono_literals;

// Checks the running client from both ends. sandbox_.control makes a "-t" request and yields an
// exit code and printed text, while controlClient talks to the socket or the pipes and yields the
// bare answer, so "FALSE\n" in one form is "FALSE" in the other. modeInside looks at the endpoints
// as files. The stop test waits for the program to end before it looks for what is left.
constexpr int NOBODY = 65534;

class ControlChannelE2ETest : public RunningClientTest {
protected:
    // lstat reports a link as a link, not as its target. A failed lookup gives 0, which no
    // existing file has because its type bits are set, so the stop test reads 0 as "not there".
    mode_t modeInside(const std::string& path) const
    {
        struct stat st;
        return ::lstat(sandbox_.insidePath(path).c_str(), &st) == 0 ? st.st_mode : 0;
    }
};

TEST_F(ControlChannelE2ETest, AnswersOverTheSocketAndThePipes)
{
    const ProcessResult r = sandbox_.control("IS SERVICE");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "FALSE\n");
    EXPECT_EQ(sandbox_.controlClient().request("is service").answer, "FALSE");
    EXPECT_EQ(sandbox_.controlClient().pipeRequest("IS SERVICE").answer, "FALSE");
    EXPECT_TRUE(sandbox_.waitForLog("IPC available at /tmp/bcclient")) << sandbox_.log();
}

TEST_F(ControlChannelE2ETest, EndpointsHaveTheirModes)
{
    EXPECT_TRUE(S_ISFIFO(modeInside("/tmp/bcclient")));
    EXPECT_EQ(modeInside("/tmp/bcclient") & 07777, 0666u);
    EXPECT_EQ(modeInside("/tmp/bcclient_response") & 07777, 0666u);
    // The leading 1 is the sticky bit: every user may add entries, but not remove another user's.
    EXPECT_EQ(modeInside("/tmp/bcclient_ipc") & 07777, 01777u);
    EXPECT_TRUE(S_ISSOCK(modeInside("/tmp/bcclient_ipc/socket")));
}

TEST_F(ControlChannelE2ETest, HostileInputLeavesTheChannelAnswering)
{
    const ControlClient c = sandbox_.controlClient();
    const int fd = c.connectSocket();
    ASSERT_GE(fd, 0);
    ControlClient::sendAll(fd, std::string(1 << 20, 'A'));
    EXPECT_TRUE(ControlClient::peerClosed(fd, 10s));
    ::close(fd);
    // The length is given because a plain literal would end at the NUL: 10 letters, the NUL and
    // "junk" make 15 bytes. The text before the NUL is what gets answered.
    EXPECT_EQ(c.request(std::string("IS SERVICE\0junk", 15)).answer, "FALSE");
    EXPECT_EQ(sandbox_.control("IS SERVICE").out, "FALSE\n");
}

TEST_F(ControlChannelE2ETest, PrivilegedRequestsNeedRoot)
{
    ProcessResult r = sandbox_.control("CONFIG_WRITE_STRING,/Events/onClientBeforeBind.x,touch /tmp/owned", NOBODY);
    EXPECT_EQ(r.out, "ERROR: Permission denied\n");
    EXPECT_EQ(r.exitCode, 2);
    r = sandbox_.control("IS SERVICE", NOBODY);
    EXPECT_EQ(r.out, "FALSE\n");
    r = sandbox_.control("CONFIG_WRITE_STRING,/General/Unused,1");
    EXPECT_NE(r.out, "ERROR: Permission denied\n");
    EXPECT_EQ(sandbox_.controlClient().pipeRequest("EVT,<x/>").answer, "ERROR: Permission denied");
}

TEST_F(ControlChannelE2ETest, StopRemovesTheEndpoints)
{
    program_->signal(SIGTERM);
    const ProcessResult r = program_->wait(20s);
    EXPECT_FALSE(r.timedOut) << sandbox_.log();
    program_.reset();
    EXPECT_EQ(modeInside("/tmp/bcclient"), 0u);
    EXPECT_EQ(modeInside("/tmp/bcclient_response"), 0u);
    EXPECT_EQ(modeInside("/tmp/bcclient_ipc"), 0u);
}

} // namespace
