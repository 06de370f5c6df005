// The real program in the sandbox under the load of many devices: twenty
// servers flooding it with device records at once (memory stays bounded,
// LIST answers, SIGTERM ends it), and an auto-use rule over more devices than
// the virtual host controller has free ports (each device is tried again
// only after the retry delay, and its missing port is logged once).

#include "support/ControlClient.h"
#include "support/FakeLayouts.h"
#include "support/ProcessStats.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kMemoryBoundKiB = ProcessStats::residentBoundKiB(100 * 1024);

// A sandbox with a client of its own options and settings.
class DeviceLoadE2ETest : public RunningClientTest {
protected:
    explicit DeviceLoadE2ETest(Sandbox::Options options = {}) : RunningClientTest(options) {}

    // Each test starts the program itself, with its settings.
    void SetUp() override {}

    void startClient(const std::string& settings = "")
    {
        ProcessStats::keepSmallQuarantine();
        if (!settings.empty())
            sandbox_.writeSettings(settings);
        startProgram();
    }

    SandboxedFakeServer& addServer(const std::string& name, const std::vector<std::string>& args)
    {
        servers_.push_back(std::make_unique<SandboxedFakeServer>(sandbox_, name));
        const int port = servers_.back()->start(args);
        EXPECT_GT(port, 0) << servers_.back()->output();
        EXPECT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).out, "OK\n");
        return *servers_.back();
    }

    // Ended after the program, by the fixture's own end.
    std::vector<std::unique_ptr<SandboxedFakeServer>> servers_;
};

TEST_F(DeviceLoadE2ETest, TwentyFloodingServersLeaveTheClientBoundedAndResponsive)
{
#if defined(__SANITIZE_THREAD__)
    // Its bounds are of memory and time, which the race checker's shadow
    // memory and slowdown make meaningless; the other builds run it.
    GTEST_SKIP() << "a load test: not under ThreadSanitizer";
#endif
    REQUIRE_SANDBOX(sandbox_);
    startClient();
    ASSERT_FALSE(HasFatalFailure());
    constexpr int kServers = 20;
    for (int s = 1; s <= kServers; ++s) {
        const std::string n = std::to_string(s);
        addServer("flood" + n, {"--serial", "FLOOD" + n, "--hostname", "flood" + n, "--flood-devices"});
        ASSERT_FALSE(HasFatalFailure());
    }
    const pid_t pid = program_->pid();
    ASSERT_EQ(ProcessStats::commandName(pid), "bcclient");

    // Every server at its limit, and flooding on well past it.
    ASSERT_TRUE(Sandbox::waitUntil(
        [&] {
            for (const auto& server : servers_) {
                if (server->output().find("FLOODED 20000") == std::string::npos)
                    return false;
            }
            return sandbox_.logCount("devices: the others are dropped") >= static_cast<std::size_t>(kServers);
        },
        300s, 200ms))
        << sandbox_.log().substr(0, 4000);
    EXPECT_EQ(sandbox_.logCount("devices: the others are dropped"), static_cast<std::size_t>(kServers));

    const long rss = ProcessStats::residentKiB(pid);
    RecordProperty("rss_kib", static_cast<int>(rss));
    EXPECT_GT(rss, 0);
    EXPECT_LT(rss, kMemoryBoundKiB) << rss << " KiB resident";

    const auto asked = Clock::now();
    const ControlClient::Reply list = sandbox_.controlClient().request("LIST", 30s);
    const auto took = Clock::now() - asked;
    for (int s = 1; s <= kServers; ++s)
        EXPECT_EQ(countOf(list.answer, "(flood" + std::to_string(s) + "."), 4096u) << s;
    // How long it took is the benchmark's to judge (BM_MemoryOfTwentyFloodingServers):
    // on a machine this busy a bound here would fail at random.
    RecordProperty("list_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    program_->signal(SIGTERM);
    const ProcessResult r = program_->wait(30s);
    program_.reset();
    EXPECT_FALSE(r.timedOut) << "SIGTERM did not end the program during the flood";
}

// No free virtual port at all: every device the rule takes is bound, cannot
// be attached and is released again.
class NoFreePortE2ETest : public DeviceLoadE2ETest {
protected:
    static Sandbox::Options noPorts()
    {
        Sandbox::Options o;
        o.portsPerHub = 0;
        return o;
    }
    NoFreePortE2ETest() : DeviceLoadE2ETest(noPorts()) {}
};

TEST_F(NoFreePortE2ETest, AutoUsedDevicesWithoutAPortAreTriedOncePerRetryDelay)
{
    REQUIRE_SANDBOX(sandbox_);
    constexpr int kRetrySeconds = 2;
    startClient("[General]\nRetryAutoUseDelaySec=" + std::to_string(kRetrySeconds) + "\n[AutoShare]\nAll=1\n");
    ASSERT_FALSE(HasFatalFailure());
    const auto start = Clock::now();
    SandboxedFakeServer& server = addServer("ports", {"--serial", "PORTS", "--hostname", "ports", "--simulated-device",
                                                      "1209:bc01:5", "--simulated-device", "1209:bc01:6"});
    ASSERT_FALSE(HasFatalFailure());

    // Three tries of each device: the first, then two after the delay.
    constexpr std::size_t kDevices = 2, kTries = 3;
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server.received(1, kFakeUseDevice) >= kDevices * kTries; }, 60s))
        << server.output().substr(0, 4000);
    const auto window = Clock::now() - start;
    const std::size_t uses = server.received(1, kFakeUseDevice);
    // At most one try per device at the start and one per delay since.
    const auto delays = static_cast<std::size_t>(window / std::chrono::seconds(kRetrySeconds));
    EXPECT_LE(uses, kDevices * (delays + 1))
        << uses << " use requests in " << std::chrono::duration<double>(window).count() << " s";
    EXPECT_GE(window, std::chrono::seconds(kRetrySeconds * (kTries - 1)))
        << "the third try of a device came before two retry delays";
    EXPECT_EQ(sandbox_.logCount("There are no more free vhci_hcd ports, this device cant be attached!"), kDevices)
        << sandbox_.log().substr(0, 4000);
    // The rule stays on: the devices keep their turn for a port.
    EXPECT_NE(sandbox_.readFile(sandbox_.settingsPath()).find("All=1"), std::string::npos);
}

} // namespace
