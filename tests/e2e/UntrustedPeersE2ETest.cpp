// The real program among peers it must not trust, in the sandbox: another
// local user who binds the abstract name a usbip listener would use before
// the client starts (devices are attached all the same: the kernel's socket
// is one end of a pair nobody else can reach), and a server that sends
// messages of a type without a handler at wire speed (the log grows by one
// line for the connection, not one per message).

#include "support/ControlClient.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"
#include "support/Words.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kNobody = 65534;

class UntrustedPeersE2ETest : public RunningClientTest {
protected:
    // Each test starts the program itself, once its peers are in place.
    void SetUp() override {}

    void startClientWithServer(const std::vector<std::string>& serverArgs)
    {
        const int port = server_.start(serverArgs);
        ASSERT_GT(port, 0) << server_.output();
        startProgram();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).out, "OK\n");
    }

    bool listShows(const std::string& text)
    {
        return Sandbox::waitUntil(
            [&] { return sandbox_.controlClient().request("LIST").answer.find(text) != std::string::npos; }, 20s, 50ms);
    }

    // Ended after the program, by the fixture's own end.
    SandboxedFakeServer server_{sandbox_};
};

TEST_F(UntrustedPeersE2ETest, ANameBoundFirstByAnotherUserStopsNoAttach)
{
    REQUIRE_SANDBOX(sandbox_);
    // Another user holds the name, listening, for as long as the test runs.
    Subprocess squatter;
    ASSERT_TRUE(squatter.start(sandbox_.inside({"/usr/bin/python3", "-c",
                                                "import signal, socket\n"
                                                "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                                "s.bind('\\0sbip_local')\n"
                                                "s.listen(5)\n"
                                                "signal.pause()\n"},
                                               kNobody)));
    ASSERT_TRUE(Sandbox::waitUntil(
        [&] {
            return sandbox_.run({"cat", "/proc/net/unix"}).out.find("@sbip_local") != std::string::npos;
        },
        10s))
        << "the name was not bound";

    startClientWithServer({"--hostname", "labhub", "--simulated-device", "1209:bc01:5"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(listShows("(labhub.5)")) << sandbox_.log();
    const ProcessResult use = sandbox_.control("USE,labhub.5");
    EXPECT_EQ(use.out, "OK\n") << sandbox_.log();
    EXPECT_EQ(use.exitCode, 0);
    EXPECT_TRUE(listShows("(labhub.5) (In-use by you)")) << sandbox_.log();
    // The attach line: port, socket, local address 4, high speed. The
    // server's in-use notice may come before the bridge has written it.
    const std::string attach = sandbox_.insidePath("/sys/devices/platform/vhci_hcd.0/attach");
    ASSERT_TRUE(Sandbox::waitUntil([&] { return splitWords(sandbox_.readFile(attach)).size() == 4; }, 10s))
        << sandbox_.readFile(attach) << sandbox_.log();
    const auto words = splitWords(sandbox_.readFile(attach));
    EXPECT_EQ(words[2], "4");
    EXPECT_EQ(words[3], "3");
    EXPECT_EQ(sandbox_.logCount("unix domain socket"), 0u) << sandbox_.log();
    EXPECT_EQ(sandbox_.logCount("could not be loaded"), 0u) << sandbox_.log();
}

TEST_F(UntrustedPeersE2ETest, AFloodOfMessagesWithoutAHandlerAddsOneLogLineForTheConnection)
{
    REQUIRE_SANDBOX(sandbox_);
    startClientWithServer({"--hostname", "noisy", "--device", "1234:0abc:5:Disk:1", "--flood-type", "200"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.output().find("FLOODED 100000") != std::string::npos; }, 120s))
        << server_.output().substr(0, 2000) << sandbox_.log();
    // The client keeps answering while the flood goes on, and says nothing
    // of it yet.
    EXPECT_TRUE(listShows("(noisy.5)"));
    EXPECT_EQ(sandbox_.logCount("no handler"), 0u) << sandbox_.log().substr(0, 4000);

    // The connection ends: its one line, with the count.
    server_.stop();
    ASSERT_TRUE(sandbox_.waitForLog("had no handler and were dropped", 30s)) << sandbox_.log().substr(0, 4000);
    EXPECT_EQ(sandbox_.logCount("no handler"), 1u);
    const std::string log = sandbox_.log();
    const std::size_t at = log.find("messages from server");
    ASSERT_NE(at, std::string::npos);
    const std::size_t lineStart = log.rfind(':', at);
    ASSERT_NE(lineStart, std::string::npos);
    const long counted = std::stol(log.substr(lineStart + 1, at - lineStart - 1));
    EXPECT_GE(counted, 100000) << log.substr(lineStart, 200);
}

} // namespace
