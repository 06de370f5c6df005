// The threads of the real program, as /proc/<pid>/status counts them: a fixed set
// while no server is connected, a fixed number more for each server whose
// hello was handled, and back to the fixed set once the servers are removed
// (every thread of a closed connection has ended). docs/threads.md lists
// these threads; this test keeps that table true.

#include "support/ProcessStats.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Main, signal watcher, kernel device monitor, control pipe, control socket
// listener, connection manager's auto-refresh, SkyReach refresh.
constexpr long kProcessThreads = 7;
// Send, receive, message and ping threads, and the protocol handler's thread.
constexpr long kThreadsPerServer = 5;
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer's runtime keeps a thread of its own in the program,
// which is built with the same sanitizer as this test.
constexpr long kSanitizerThreads = 1;
#else
constexpr long kSanitizerThreads = 0;
#endif

constexpr int kClientReady = 9;

class ThreadCountE2ETest : public RunningClientTest {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX(sandbox_);
        // No multicast search: its threads come and go with each refresh.
        sandbox_.writeSettings("[General]\nAutoFind=0\n");
        RunningClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(ProcessStats::commandName(program_->pid()), "bcclient");
    }

    // Waits until the servers listed have had their hello handled and the
    // program runs exactly the threads expected for them.
    void expectThreadsFor(std::size_t connected)
    {
        const long expected = kSanitizerThreads + kProcessThreads + kThreadsPerServer * static_cast<long>(connected);
        long seen = -1;
        const bool held = Sandbox::waitUntil(
            [&] {
                for (std::size_t i = 0; i < connected; ++i)
                    if (servers_[i]->received(1, kClientReady) != 1)
                        return false;
                seen = ProcessStats::statusNumber(program_->pid(), "Threads");
                return seen == expected;
            },
            20s);
        EXPECT_TRUE(held) << connected << " server(s): " << seen << " threads, " << expected << " expected\n"
                          << sandbox_.log();
    }

    std::string addServer(const std::string& name)
    {
        servers_.push_back(std::make_unique<SandboxedFakeServer>(sandbox_, name));
        const int port = servers_.back()->start({"--listen", "127.0.0.1", "--serial", name});
        EXPECT_GT(port, 0) << servers_.back()->output();
        const std::string address = "127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(sandbox_.control("MANUAL HUB ADD," + address).out, "OK\n");
        return address;
    }

    // Ended after the program, by the fixture's own end.
    std::vector<std::unique_ptr<SandboxedFakeServer>> servers_;
};

TEST_F(ThreadCountE2ETest, EachConnectedServerAddsItsThreadsAndTakesThemAlongWhenRemoved)
{
    expectThreadsFor(0);
    std::vector<std::string> addresses;
    for (const char* name : {"first", "second"}) {
        addresses.push_back(addServer(name));
        ASSERT_FALSE(HasFailure());
        expectThreadsFor(addresses.size());
    }
    for (const std::string& address : addresses)
        EXPECT_EQ(sandbox_.control("MANUAL HUB REMOVE," + address).out, "OK\n");
    expectThreadsFor(0);
}

} // namespace
