// The protocol handler in the real program: the device records the fake
// server program sends reach the program's table of servers and devices (as
// the "LIST" command shows it), and requests of the control commands reach
// the server. With a simulated device behind the server, "USE" answers once
// the server's record shows the device in use by this client, or with the
// refusal the server gave.

#include "support/ControlClient.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class ProtocolHandlerE2ETest : public RunningClientTest {
protected:
    void SetUp() override
    {
        RunningClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;

        std::vector<std::string> args = {"--server-name", "lab", "--serial", "SER1", "--hostname", "labhub"};
        const std::vector<std::string> devices = serverDevices();
        args.insert(args.end(), devices.begin(), devices.end());
        const int port = server_.start(args);
        ASSERT_GT(port, 0) << server_.output();
        port_ = std::to_string(port);
        ASSERT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:" + port_).out, "OK\n");
    }

    void TearDown() override
    {
        RunningClientTest::TearDown();
        server_.stop();
    }

    // The fake server's devices (and how it answers them).
    virtual std::vector<std::string> serverDevices() const
    {
        return {"--device", "1234:0abc:5:Disk:1", "--device", "0781:5567:7:Stick:3", "--device", "0001:0002:9:Gone:0"};
    }

    std::string awaitList(const std::string& text)
    {
        std::string list;
        Sandbox::waitUntil(
            [&] { return (list = sandbox_.controlClient().request("LIST").answer).find(text) != std::string::npos; },
            15s, 50ms);
        return list;
    }

    SandboxedFakeServer server_{sandbox_};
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
        [&] { return server_.output().find("type=40 address=0 length=7") != std::string::npos; }, 15s))
        << server_.output() << sandbox_.log();
}

// Using a device goes through the USB device bridge first, which the
// program creates on the first use.
TEST_F(ProtocolHandlerE2ETest, UseRequestReachesTheServerWithTheDeviceAddress)
{
    awaitList("(labhub.5)");
    // The server never answers; only the request matters here.
    sandbox_.controlClient().request("USE,labhub.5", 2s);
    EXPECT_TRUE(Sandbox::waitUntil(
        [&] { return server_.output().find("type=25 address=5 length=0") != std::string::npos; }, 15s))
        << server_.output() << sandbox_.log();
}

// A simulated device at address 5 that the server binds, or refuses with
// the given result.
class DeviceUseE2ETest : public ProtocolHandlerE2ETest, public ::testing::WithParamInterface<int> {
protected:
    std::vector<std::string> serverDevices() const override
    {
        return {"--simulated-device", "1209:bc01:5", "--bind-result", std::to_string(bindResult())};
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
        [&] { return server_.output().find("type=35 address=5 length=0") != std::string::npos; }, 15s))
        << server_.output();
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
