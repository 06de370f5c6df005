// The program's stop and a connection's close with devices in use, run as
// the real executable in the sandbox against the fake server program: no
// device is used and no hook runs once the stop has begun, and a connection
// that closes while its bind answer is queued leaves no device attached.

#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"
#include "support/Words.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kClientReady = 9;
constexpr int kUseDevice = 25;
const std::string kAttachFile = "/sys/devices/platform/vhci_hcd.0/attach";
const std::string kDetachFile = "/sys/devices/platform/vhci_hcd.0/detach";

class StopAndCloseE2ETest : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_SANDBOX(sandbox_); }

    void TearDown() override
    {
        if (client_) {
            client_->signal(SIGTERM);
            const ProcessResult r = client_->wait(20s);
            EXPECT_FALSE(r.timedOut) << "the program did not stop\n" << sandbox_.log();
        }
        server_.stop();
    }

    // Starts the server with the devices and the client with its manual
    // list naming it, plus the extra settings sections.
    void start(const std::vector<std::string>& serverArgs, const std::string& extraSettings)
    {
        std::vector<std::string> args = {"--listen", "127.0.0.1", "--serial", "SRV1", "--hostname", "srv"};
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        const int port = server_.start(args);
        ASSERT_GT(port, 0) << server_.output();
        sandbox_.writeSettings("[General]\nAutoFind=0\nAutoRefreshLookupPeriod=1\n[Settings]\nManualHubs=127.0.0.1:" +
                               std::to_string(port) + "\n" + extraSettings);
        client_ = sandbox_.startClient();
        ASSERT_TRUE(client_);
        ASSERT_TRUE(sandbox_.waitForControl()) << sandbox_.log();
    }

    // Asks for the device until the server has a use request of that session.
    bool useUntilRequested(int session, const std::string& device)
    {
        return Sandbox::waitUntil(
            [&] {
                if (server_.received(session, kUseDevice) > 0)
                    return true;
                sandbox_.control("USE," + device);
                return server_.received(session, kUseDevice) > 0;
            },
            20s, 200ms);
    }

    std::string insideFile(const std::string& path) const { return sandbox_.readFile(sandbox_.insidePath(path)); }
    // The file's modification time in nanoseconds (each attach rewrites it).
    std::int64_t modified(const std::string& path) const
    {
        struct stat st = {};
        if (::stat(sandbox_.insidePath(path).c_str(), &st) != 0)
            return -1;
        return std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }

    Sandbox sandbox_;
    SandboxedFakeServer server_{sandbox_};
    std::unique_ptr<Subprocess> client_;
};

// The stop detaches the auto-used device and closes its server: neither a
// rule nor a use request that comes meanwhile may bind anything again.
TEST_F(StopAndCloseE2ETest, NoUseRequestAndNoHookOnceTheStopHasBegun)
{
    const std::string hooks = sandbox_.dir() + "/hooks.log";
    start({"--simulated-device", "0403:6001:5", "--simulated-device", "0403:6001:6"},
          "[AutoShare]\nSRV1.5=1\n[Events]\nonClientBeforeBind.SRV1=echo ran >> " + hooks + "\n");
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kUseDevice) == 1; }, 20s))
        << server_.output() << sandbox_.log();
    ASSERT_TRUE(Sandbox::waitUntil([&] { return sandbox_.readFile(hooks) == "ran\n"; }, 10s)) << sandbox_.log();
    ASSERT_TRUE(Sandbox::waitUntil([&] { return !insideFile(kAttachFile).empty(); }, 10s)) << sandbox_.log();

    // EXIT, and at once a use request for the other device.
    const ControlClient control = sandbox_.controlClient();
    EXPECT_EQ(control.request("EXIT").answer, "OK");
    control.request("USE,srv.6", 3s);
    const ProcessResult r = client_->wait(20s);
    client_.reset();
    EXPECT_FALSE(r.timedOut) << sandbox_.log();
    EXPECT_EQ(r.exitCode, 0) << r.err;

    EXPECT_EQ(server_.received(1, kUseDevice), 1u) << server_.output();
    EXPECT_EQ(sandbox_.readFile(hooks), "ran\n") << "no hook after the stop began";
    EXPECT_FALSE(insideFile(kDetachFile).empty()) << "the stop detached the used device";
}

// The server closes right after its bind answer: whether the answer was
// attached before or after the close was seen, the device is detached, and
// the next device (of the new connection) is attached afresh.
TEST_F(StopAndCloseE2ETest, AConnectionClosedWithItsBindAnswerQueuedLeavesNothingAttached)
{
    start({"--simulated-device", "0403:6001:5", "--close-after-first-bind"}, "");
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kClientReady) == 1; }, 20s)) << sandbox_.log();
    ASSERT_TRUE(useUntilRequested(1, "srv.5")) << server_.output() << sandbox_.log();
    ASSERT_TRUE(Sandbox::waitUntil([&] { return !insideFile(kAttachFile).empty(); }, 10s)) << sandbox_.log();
    const std::vector<std::string> first = splitWords(insideFile(kAttachFile));
    ASSERT_EQ(first.size(), 4u);
    const std::int64_t firstAttach = modified(kAttachFile);
    ASSERT_TRUE(Sandbox::waitUntil(
        [&] { return splitWords(insideFile(kDetachFile)) == std::vector<std::string>{first[0]}; }, 10s))
        << "the device of the closed connection stayed attached\n"
        << sandbox_.log();

    // The manual list's refresh connects again; that connection's device
    // is attached with a number no kernel device holds.
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(2, kClientReady) == 1; }, 20s)) << sandbox_.log();
    ASSERT_TRUE(useUntilRequested(2, "srv.5")) << server_.output() << sandbox_.log();
    ASSERT_TRUE(Sandbox::waitUntil([&] { return modified(kAttachFile) != firstAttach; }, 10s)) << sandbox_.log();
    const std::vector<std::string> second = splitWords(insideFile(kAttachFile));
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[2], "4") << "its number was freed only after the first device was detached";
}

} // namespace
