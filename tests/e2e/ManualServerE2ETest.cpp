// Manual servers in the real program: entries of the settings file become
// connections to the fake server program on loopback (IPv4 and a bracketed
// IPv6 address), each logging in and sending MSG_CLIENT_READY once; a silent
// server is closed after the ping time-out and found again by the next
// refresh; the program still stops cleanly with its connections open.

#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

class ManualServerE2ETest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SANDBOX(sandbox_); }

    void TearDown() override
    {
        if (client_) {
            client_->signal(SIGTERM);
            const ProcessResult r = client_->wait(20s);
            EXPECT_FALSE(r.timedOut) << "the program did not stop\n" << sandbox_.log();
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        server_.stop();
    }

    void startClient(const std::string& settings)
    {
        sandbox_.writeSettings(settings);
        client_ = sandbox_.startClient();
        ASSERT_TRUE(client_);
    }

    Sandbox sandbox_;
    SandboxedFakeServer server_{sandbox_};
    std::unique_ptr<Subprocess> client_;
};

constexpr int kLogin = 0;
constexpr int kClientReady = 9;
constexpr int kPing = 10;

TEST_F(ManualServerE2ETest, ManualEntriesBecomeConnectionsOverIPv4AndIPv6)
{
    const int port = server_.start({"--listen", "127.0.0.1", "--listen", "::1"});
    ASSERT_GT(port, 0) << server_.output();
    const std::string p = std::to_string(port);
    startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" + p + ",[::1]:" + p +
                "\n[Transport]\nPingInterval=1\n");

    ASSERT_TRUE(Sandbox::waitUntil(
        [&] { return server_.received(1, kClientReady) == 1 && server_.received(2, kClientReady) == 1; }, 20s))
        << server_.output() << sandbox_.log();
    // Some pings later nothing more has been sent of the hand-over.
    ASSERT_TRUE(
        Sandbox::waitUntil([&] { return server_.received(1, kPing) >= 3 && server_.received(2, kPing) >= 3; }, 20s));
    for (int session : {1, 2}) {
        EXPECT_EQ(server_.received(session, kLogin), 1u) << session;
        EXPECT_EQ(server_.received(session, kClientReady), 1u) << session;
    }
    EXPECT_EQ(server_.received(3, kLogin), 0u) << "each entry is connected once, the refreshes add none";
    const std::string log = sandbox_.log();
    EXPECT_EQ(log.find("Could not connect"), std::string::npos) << log;
}

TEST_F(ManualServerE2ETest, SilentServerIsClosedAndFoundAgainByTheNextRefresh)
{
    const int port = server_.start({"--listen", "127.0.0.1", "--misbehave", "silence"});
    ASSERT_GT(port, 0) << server_.output();
    startClient("[General]\nAutoFind=0\nAutoRefreshLookupPeriod=2\n[Settings]\nManualHubs=127.0.0.1:" +
                std::to_string(port) + "\n[Transport]\nPingInterval=1\nPingTimeout=2\n");

    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kLogin) == 1; }, 20s)) << sandbox_.log();
    ASSERT_TRUE(sandbox_.waitForLog("Server ping timeout, shutting down connection 1...", 20s)) << sandbox_.log();
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(2, kLogin) == 1; }, 20s))
        << "no new connection after the refresh\n"
        << server_.output() << sandbox_.log();
    EXPECT_TRUE(sandbox_.waitForLog("Server ping timeout, shutting down connection 2...", 20s)) << sandbox_.log();
    EXPECT_EQ(server_.received(1, kClientReady), 0u);
}

} // namespace
