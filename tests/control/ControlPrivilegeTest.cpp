// The commands that change what this process runs, reads or stores are
// served only to root or our own user over the socket, never over the pipes.

#include <unistd.h>

#include <gtest/gtest.h>
#include <string>

#include "ControlChannelFixture.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

const char* const PRIVILEGED_REQUESTS[] = {
    "CONFIG_WRITE_STRING,/General/ClientId,x",
    "config_write_bool,/General/AutoFind,1",
    "CONFIG_WRITE_INT,/Transport/PingInterval,5,1",
    "CONFIG_READ_STRING,/Transport/SkyReachPin",
    "EVT,<QualifiedAddressPayload eventId=\"57\"/>",
    "DELETE_CONFIG_ON_EXIT",
    " CLEAR LOG ",
    "CUSTOM EVENT,server.5,onClientAfterBind.$VENDOR_ID$=touch /tmp/x",
    "CUSTOM EVENT,server.5,ONCLIENTBEFOREBIND=REMOVE",
    "exit",
};

} // namespace

class ControlPrivilegeTest : public ControlChannelTest {
protected:
    void SetUp() override
    {
        ControlChannelTest::SetUp();
        // Taking on another user's id needs root. Skipping in SetUp() keeps the test body from
        // running, so the tests may assume that they are root themselves.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
    }

    ControlClient::Reply askAsNobody(const std::string& text)
    {
        return run([&] { return client().requestAs(NOBODY, NOGROUP, text); });
    }
};

TEST_F(ControlPrivilegeTest, PrivilegedCommandsAreRefusedToOtherUsers)
{
    startServer();
    // The capture starts after the server, and the test then expects one refusal line per request.
    LogCapture log;
    for (const char* request : PRIVILEGED_REQUESTS) {
        const ControlClient::Reply reply = askAsNobody(request);
        EXPECT_TRUE(reply.closed) << request << ": " << reply.error;
        EXPECT_EQ(reply.answer, "ERROR: Permission denied") << request;
    }
    // The answer alone wouldn't show that the handler was left out; the counter does.
    EXPECT_EQ(privilegedRuns_.load(), 0);
    EXPECT_EQ(log.countContaining("refused: the caller is not privileged"), std::size(PRIVILEGED_REQUESTS));
}

TEST_F(ControlPrivilegeTest, PrivilegedCommandsAreRefusedOverThePipes)
{
    startServer();
    // The writer is root here as well, and is still refused: over the pipes it doesn't matter who
    // asks.
    for (const char* request : PRIVILEGED_REQUESTS)
        EXPECT_EQ(askPipe(request).answer, "ERROR: Permission denied") << request;
    EXPECT_EQ(privilegedRuns_.load(), 0);
}

TEST_F(ControlPrivilegeTest, PrivilegedCommandsAreServedToRoot)
{
    startServer();
    // ask() runs in this process, so the server sees root as the caller.
    for (const char* request : PRIVILEGED_REQUESTS)
        EXPECT_EQ(ask(request).answer, "OK") << request;
    EXPECT_EQ(privilegedRuns_.load(), static_cast<int>(std::size(PRIVILEGED_REQUESTS)));
}

TEST_F(ControlPrivilegeTest, EveryOtherCommandIsServedToEveryUser)
{
    startServer();
    // The everyday command set, and custom events that do not touch hooks.
    EXPECT_EQ(askAsNobody("COUNT").answer, "OK");
    EXPECT_EQ(askAsNobody("IS SERVICE").answer, "FALSE");
    EXPECT_EQ(askAsNobody("CUSTOM EVENT,server.5,port=on").answer, "OK");
    // "onClientX" resembles a hook name but isn't treated as one, so the event is served.
    EXPECT_EQ(askAsNobody("CUSTOM EVENT,server.5, onClientX=y").answer, "OK");
    EXPECT_EQ(askPipe("CUSTOM EVENT,server.5,claim_port").answer, "OK");
    EXPECT_EQ(askPipe("COUNT").answer, "OK");
    // COUNT ran once over the socket and once over the pipe. The 3 below are the custom events,
    // two sent as the other user and one through the pipe.
    EXPECT_EQ(counted_.load(), 2);
    EXPECT_EQ(privilegedRuns_.load(), 3);
}
