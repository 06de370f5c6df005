// Servers that push the client hard, with the real program in the sandbox: a
// server that sends new device records without end while another server's
// device stays usable (the table keeps 4,096 records of the flooding server,
// LIST answers, memory stays bounded and SIGTERM ends the program), and a
// device whose stored password the server refuses (the stored password is
// sent once, then deleted, and the USE request gets its answer).

#include "support/ControlClient.h"
#include "support/ProcessStats.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kDevicePassword = 66;
// About 16 MB in a plain build during the flood.
constexpr long kMemoryBoundKiB = ProcessStats::residentBoundKiB(100 * 1024);
// What the resident size may still grow by while the flood goes on.
constexpr long kMemoryGrowthKiB = 20 * 1024;

class HostileServerE2ETest : public RunningClientTest {
protected:
    void SetUp() override
    {
        ProcessStats::keepSmallQuarantine();
        RunningClientTest::SetUp();
    }

    void TearDown() override
    {
        RunningClientTest::TearDown();
        flood_.stop();
        calm_.stop();
    }

    void addServer(SandboxedFakeServer& server, const std::vector<std::string>& args)
    {
        const int port = server.start(args);
        ASSERT_GT(port, 0) << server.output();
        ASSERT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).out, "OK\n");
    }

    std::string awaitList(const std::string& text, std::chrono::milliseconds timeout = 30s)
    {
        std::string list;
        Sandbox::waitUntil(
            [&] {
                return (list = sandbox_.controlClient().request("LIST", 20s).answer).find(text) != std::string::npos;
            },
            timeout, 50ms);
        return list;
    }

    SandboxedFakeServer flood_{sandbox_, "flood_server"};
    SandboxedFakeServer calm_{sandbox_, "calm_server"};
};

TEST_F(HostileServerE2ETest, EndlessDeviceRecordsLeaveTheClientResponsiveAndBounded)
{
    addServer(calm_, {"--serial", "CALM", "--hostname", "calm", "--simulated-device", "1209:bc01:5"});
    ASSERT_FALSE(HasFatalFailure());
    awaitList("(calm.5)");
    addServer(flood_, {"--serial", "FLOOD", "--hostname", "flood", "--flood-devices"});
    ASSERT_FALSE(HasFatalFailure());
    const pid_t pid = program_->pid();
    ASSERT_EQ(ProcessStats::commandName(pid), "bcclient");

    ASSERT_TRUE(sandbox_.waitForLog("reports more than 4096 devices: the others are dropped", 120s)) << sandbox_.log();
    // The flood goes on well past the limit; meanwhile the client answers
    // and its memory stays bounded.
    long firstRss = -1;
    for (const int records : {20000, 40000}) {
        const std::string sent = "FLOODED " + std::to_string(records);
        SCOPED_TRACE(sent);
        ASSERT_TRUE(Sandbox::waitUntil([&] { return flood_.output().find(sent) != std::string::npos; }, 120s))
            << flood_.output().substr(0, 2000);
        const ControlClient::Reply list = sandbox_.controlClient().request("LIST", 20s);
        EXPECT_NE(list.answer.find("(calm.5)"), std::string::npos) << list.answer.substr(0, 2000);
        EXPECT_EQ(countOf(list.answer, "(flood."), 4096u);
        const long rss = ProcessStats::residentKiB(pid);
        EXPECT_GT(rss, 0);
        EXPECT_LT(rss, kMemoryBoundKiB) << rss << " KiB resident";
        RecordProperty("rss_kib_after_" + std::to_string(records), static_cast<int>(rss));
        if (firstRss < 0)
            firstRss = rss;
        EXPECT_LT(rss - firstRss, kMemoryGrowthKiB) << "grew from " << firstRss << " KiB to " << rss << " KiB";
    }
    EXPECT_EQ(sandbox_.logCount("reports more than 4096 devices"), 1u);

    // The other server's device is used as ever.
    const ProcessResult use = sandbox_.control("USE,calm.5");
    EXPECT_EQ(use.out, "OK\n") << sandbox_.log().substr(0, 4000);

    // SIGTERM during the flood ends the program (the figure is a benchmark's).
    program_->signal(SIGTERM);
    const ProcessResult r = program_->wait(30s);
    program_.reset();
    EXPECT_FALSE(r.timedOut) << "SIGTERM did not end the program during the flood";
}

// The password handling of a refused use: the stored password goes to the
// server once; the server's "wrong password" answer (-8) comes back within
// the retry window, so the stored password is deleted and nothing is sent
// again. The use then has no answer of its own: the request times out.
class DevicePasswordE2ETest : public HostileServerE2ETest {
protected:
    void SetUp() override
    {
        // Stored in clear text, as an older version wrote it.
        sandbox_.writeSettings("[General]\nPresavedPasswords=PWSER.5,not-the-password\n");
        RunningClientTest::SetUp();
    }
};

TEST_F(DevicePasswordE2ETest, WrongStoredPasswordIsSentOnceThenDeleted)
{
    // The server's password is "secret" (its digest).
    addServer(calm_, {"--serial", "PWSER", "--hostname", "locked", "--simulated-device", "1209:bc01:5",
                      "--password-digest", "5ebe2294ecd0e0f08eab7690d2a6ee69"});
    ASSERT_FALSE(HasFatalFailure());
    awaitList("(locked.5)");

    const ProcessResult r = sandbox_.control("USE,locked.5");
    EXPECT_EQ(r.out, "FAILED: API Timeout 3 sec\n") << sandbox_.log();
    EXPECT_EQ(sandbox_.logCount("Sending presaved password for device 5 on connection"), 1u) << sandbox_.log();
    EXPECT_TRUE(Sandbox::waitUntil(
        [&] { return sandbox_.readFile(sandbox_.settingsPath()).find("PWSER.5") == std::string::npos; }, 20s))
        << sandbox_.readFile(sandbox_.settingsPath());
    EXPECT_EQ(calm_.received(1, kDevicePassword), 1u) << calm_.output();
    EXPECT_EQ(sandbox_.controlClient().request("LIST").answer.find("In-use by you"), std::string::npos);

    // A password given with the request is the right one: the device is used.
    const ProcessResult given = sandbox_.control("USE,locked.5,secret");
    EXPECT_EQ(given.out, "OK\n") << sandbox_.log();
    EXPECT_EQ(calm_.received(1, kDevicePassword), 2u) << calm_.output();
}

} // namespace
