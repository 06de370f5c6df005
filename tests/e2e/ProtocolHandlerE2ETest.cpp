// The protocol handler in the real program: the device records the fake
// server program sends reach the program's table of servers and devices (as
// the "LIST" command shows it), and requests of the control commands reach
// the server. With a simulated device behind the server, "USE" answers once
// the server's record shows the device in use by this client, or with the
// refusal the server gave.

#include "support/ControlClient.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/Subprocess.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;

class ProtocolHandlerE2ETest : public RunningClientTest {
protected:
    void SetUp() override
    {
        RunningClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        const std::string portFile = sandbox_.dir() + "/fake.port";
        const std::string cmd = "exec " + std::string(BC_BINARY_DIR) + "/tests/fake_server --port-file " + portFile +
                                " --server-name lab --serial SER1 --hostname labhub " + serverDevices() + " > " +
                                serverOutput() + " 2>&1";
        ASSERT_TRUE(server_.start(sandbox_.inside({"/bin/sh", "-c", cmd})));
        ASSERT_TRUE(Sandbox::waitUntil([&] { return !(port_ = trimmed(sandbox_.readFile(portFile))).empty(); }, 10s));
        ASSERT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:" + port_).out, "OK\n");
    }

    void TearDown() override
    {
        RunningClientTest::TearDown();
        server_.signal(SIGTERM);
        server_.wait(10s);
    }

    static std::string trimmed(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }

    std::string serverOutput() const { return sandbox_.dir() + "/fake_server.out"; }

    // The fake server's devices (and how it answers them).
    virtual std::string serverDevices() const
    {
        return "--device 1234:0abc:5:Disk:1 --device 0781:5567:7:Stick:3 --device 0001:0002:9:Gone:0";
    }

    std::string awaitList(const std::string& text)
    {
        std::string list;
        Sandbox::waitUntil(
            [&] { return (list = sandbox_.controlClient().request("LIST").answer).find(text) != std::string::npos; },
            15s, 50ms);
        return list;
    }

    Subprocess server_;
    std::string port_;
};

TEST_F(ProtocolHandlerE2ETest, DeviceRecordsFromTheServerReachTheTable)
{
    const std::string list = awaitList("(labhub.7)");
    EXPECT_NE(list.find("Disk (labhub.5)"), std::string::npos) << list << sandbox_.log();
    EXPECT_NE(list.find("Stick (labhub.7)"), std::string::npos) << list;
    EXPECT_EQ(list.find("Gone"), std::string::npos) << "a record with state 0 is a device that is gone\n" << list;
}

TEST_F(ProtocolHandlerE2ETest, RenameByHostAndPortReachesTheServer)
{
    awaitList("(labhub.5)");
    // The hello's host name in another case, and the connection's port.
    EXPECT_EQ(sandbox_.controlClient().request("SERVER RENAME,LABHUB:" + port_ + ",Lab two").answer, "OK");
    EXPECT_TRUE(Sandbox::waitUntil(
        [&] { return sandbox_.readFile(serverOutput()).find("type=40 address=0 length=7") != std::string::npos; },
        15s))
        << sandbox_.readFile(serverOutput()) << sandbox_.log();
}

// Using a device goes through the USB device bridge first, which the
// program creates on the first use.
TEST_F(ProtocolHandlerE2ETest, UseRequestReachesTheServerWithTheDeviceAddress)
{
    awaitList("(labhub.5)");
    // The server never answers; only the request matters here.
    sandbox_.controlClient().request("USE,labhub.5", 2s);
    EXPECT_TRUE(Sandbox::waitUntil(
        [&] { return sandbox_.readFile(serverOutput()).find("type=25 address=5 length=0") != std::string::npos; },
        15s))
        << sandbox_.readFile(serverOutput()) << sandbox_.log();
}

// A simulated device at address 5 that the server binds, or refuses with
// the given result.
class DeviceUseE2ETest : public ProtocolHandlerE2ETest, public ::testing::WithParamInterface<int> {
protected:
    std::string serverDevices() const override
    {
        return "--simulated-device 1209:bc01:5 --bind-result " + std::to_string(bindResult());
    }
    virtual int bindResult() const { return 1; }
};

class DeviceUseRefusalE2ETest : public DeviceUseE2ETest {
protected:
    int bindResult() const override { return GetParam(); }
};

TEST_F(DeviceUseE2ETest, UseAnswersOkOnceInUseAndStopUsingReleasesIt)
{
    awaitList("(labhub.5)");
    ProcessResult r = sandbox_.control("USE,labhub.5");
    EXPECT_EQ(r.exitCode, 0) << sandbox_.log();
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_NE(awaitList("In-use by you").find("(labhub.5) (In-use by you)"), std::string::npos)
        << sandbox_.controlClient().request("LIST").answer;

    r = sandbox_.control("STOP USING,labhub.5");
    EXPECT_EQ(r.exitCode, 0) << sandbox_.log();
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_TRUE(Sandbox::waitUntil(
        [&] { return sandbox_.readFile(serverOutput()).find("type=35 address=5 length=0") != std::string::npos; },
        15s))
        << sandbox_.readFile(serverOutput());
}

TEST_P(DeviceUseRefusalE2ETest, UseAnswersTheServersRefusal)
{
    awaitList("(labhub.5)");
    const ProcessResult r = sandbox_.control("USE,labhub.5");
    const std::pair<int, const char*> expected[] = {
        {-1, "FAILED: Error\n"}, {-9, "FAILED: Already in use\n"}, {0, "FAILED: Unauthorized\n"}};
    for (const auto& [result, text] : expected) {
        if (result == GetParam()) {
            EXPECT_EQ(r.out, text) << sandbox_.log();
        }
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(sandbox_.controlClient().request("LIST").answer.find("In-use by you"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Results, DeviceUseRefusalE2ETest, ::testing::Values(-1, -9, 0));

} // namespace
