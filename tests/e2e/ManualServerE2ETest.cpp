// Manual servers in the real program: entries of the settings file become
// connections to the fake server program on loopback (IPv4 and a bracketed
// IPv6 address), each logging in and sending MSG_CLIENT_READY once; a silent
// server is closed after the ping time-out and found again by the next
// refresh; the program still stops cleanly with its connections open.

#include "support/Sandbox.h"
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
    void SetUp() override
    {
        if (!Sandbox::available())
            GTEST_SKIP() << "whole-program tests need root, unshare and nsenter";
        ASSERT_TRUE(sandbox_.ok());
    }

    void TearDown() override
    {
        if (client_) {
            client_->signal(SIGTERM);
            const ProcessResult r = client_->wait(20s);
            EXPECT_FALSE(r.timedOut) << "the program did not stop\n" << sandbox_.log();
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        if (server_) {
            server_->signal(SIGTERM);
            server_->wait(10s);
        }
    }

    std::string serverOutput() const { return sandbox_.dir() + "/fake_server.out"; }

    // Starts the fake server program inside the sandbox's network; its RECV
    // lines go to a file. Returns its port, 0 on failure.
    int startServer(const std::vector<std::string>& args)
    {
        const std::string portFile = sandbox_.dir() + "/fake_server.port";
        std::string cmd = "exec " + std::string(BC_BINARY_DIR) + "/tests/fake_server --port-file " + portFile;
        for (const std::string& a : args)
            cmd += " " + a;
        cmd += " > " + serverOutput() + " 2>&1";
        server_ = std::make_unique<Subprocess>();
        if (!server_->start(sandbox_.inside({"/bin/sh", "-c", cmd})))
            return 0;
        if (!Sandbox::waitUntil([&] { return !sandbox_.readFile(portFile).empty(); }, 10s))
            return 0;
        return std::stoi(sandbox_.readFile(portFile));
    }

    // Occurrences of one RECV line prefix in the server's output.
    std::size_t received(int session, int type) const
    {
        const std::string text = sandbox_.readFile(serverOutput());
        const std::string key = "RECV session=" + std::to_string(session) + " type=" + std::to_string(type) + " ";
        std::size_t n = 0;
        for (std::size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
            ++n;
        return n;
    }

    void startClient(const std::string& settings)
    {
        sandbox_.writeSettings(settings);
        client_ = sandbox_.startClient();
        ASSERT_TRUE(client_);
    }

    Sandbox sandbox_;
    std::unique_ptr<Subprocess> server_;
    std::unique_ptr<Subprocess> client_;
};

constexpr int kLogin = 0;
constexpr int kClientReady = 9;
constexpr int kPing = 10;

TEST_F(ManualServerE2ETest, ManualEntriesBecomeConnectionsOverIPv4AndIPv6)
{
    const int port = startServer({"--listen", "127.0.0.1", "--listen", "::1"});
    ASSERT_GT(port, 0) << sandbox_.readFile(serverOutput());
    const std::string p = std::to_string(port);
    startClient("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" + p + ",[::1]:" + p +
                "\n[Transport]\nPingInterval=1\n");

    ASSERT_TRUE(Sandbox::waitUntil(
        [&] { return received(1, kClientReady) == 1 && received(2, kClientReady) == 1; }, 20s))
        << sandbox_.readFile(serverOutput()) << sandbox_.log();
    // Some pings later nothing more has been sent of the hand-over.
    ASSERT_TRUE(Sandbox::waitUntil([&] { return received(1, kPing) >= 3 && received(2, kPing) >= 3; }, 20s));
    for (int session : {1, 2}) {
        EXPECT_EQ(received(session, kLogin), 1u) << session;
        EXPECT_EQ(received(session, kClientReady), 1u) << session;
    }
    EXPECT_EQ(received(3, kLogin), 0u) << "each entry is connected once, the refreshes add none";
    const std::string log = sandbox_.log();
    EXPECT_EQ(log.find("Could not connect"), std::string::npos) << log;
}

TEST_F(ManualServerE2ETest, SilentServerIsClosedAndFoundAgainByTheNextRefresh)
{
    const int port = startServer({"--listen", "127.0.0.1", "--misbehave", "silence"});
    ASSERT_GT(port, 0) << sandbox_.readFile(serverOutput());
    startClient("[General]\nAutoFind=0\nAutoRefreshLookupPeriod=2\n[Settings]\nManualHubs=127.0.0.1:" +
                std::to_string(port) + "\n[Transport]\nPingInterval=1\nPingTimeout=2\n");

    ASSERT_TRUE(Sandbox::waitUntil([&] { return received(1, kLogin) == 1; }, 20s)) << sandbox_.log();
    ASSERT_TRUE(sandbox_.waitForLog("Server ping timeout, shutting down connection 1...", 20s)) << sandbox_.log();
    ASSERT_TRUE(Sandbox::waitUntil([&] { return received(2, kLogin) == 1; }, 20s))
        << "no new connection after the refresh\n" << sandbox_.readFile(serverOutput()) << sandbox_.log();
    EXPECT_TRUE(sandbox_.waitForLog("Server ping timeout, shutting down connection 2...", 20s)) << sandbox_.log();
    EXPECT_EQ(received(1, kClientReady), 0u);
}

} // namespace
