// How a start ends, as scripts and people see it: exit statuses, the reason
// of a failed start on standard error, settings files other users could have
// changed, and the stop that every terminating signal takes. The real
// executable runs inside the sandbox.

#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kNobody = 65534;
constexpr int kUseDevice = 25;

const std::vector<std::string> kEndpoints = {"/tmp/bcclient", "/tmp/bcclient_response", "/tmp/bcclient_ipc/socket"};
const std::string kPidFile = "/run/bcclient.pid";

unsigned fileMode(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The service's pid, from its pid file.
pid_t servicePid(const Sandbox& sb)
{
    const std::string text = sb.readFile(sb.insidePath(kPidFile));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// Keeps what the system log's fallback writes inside the sandbox: with no
// system logger the log goes to the console.
void quietConsole(Sandbox& sb)
{
    ASSERT_EQ(sb.run({"mount", "--bind", "/dev/null", "/dev/console"}).exitCode, 0);
}

TEST(StartupOutcome, BadCommandLinesExitTwoAndHelpExitsZero)
{
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error; // part of the parser's complaint, empty for help
    };
    const Case cases[] = {
        {{"-x"}, 2, "'x'"}, {{"--bogus"}, 2, "'bogus'"}, {{"-c"}, 2, "'c'"}, {{"LIST"}, 2, "'LIST'"}, {{"-h"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const ProcessResult r = sb.runClient(c.args, -1, 20s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_TRUE(contains(r.err, "Usage:")) << r.err;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(sb.runsProcess("bcclient"));
    }
}

// A second start, foreground or service, while a foreground or service
// instance runs: refused with status 1 and a word on where to turn; the
// first instance goes on.
TEST(StartupOutcome, ASecondStartIsRefusedWithStatusOne)
{
    struct Case {
        bool firstIsService;
        bool secondIsService;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {false, false, "",
         "Brindlecove Client is already running; run " + Sandbox::clientBinary() + " -t \"HELP\" for help\n"},
        {false, true, "", "An instance of Brindlecove Client service is already running!"},
        {true, false,
         "Brindlecove Client is currently running as a service, run:\n\n" + Sandbox::clientBinary() +
             " -t \"HELP\"\n\non the command line for help.\n",
         ""},
        {true, true, "", "An instance of Brindlecove Client service is already running!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.firstIsService ? "service" : "foreground") + " then " +
                     (c.secondIsService ? "service" : "foreground"));
        Sandbox sb;
        REQUIRE_SANDBOX(sb);
        std::unique_ptr<Subprocess> first;
        if (c.firstIsService)
            ASSERT_EQ(sb.runClient({"-n", "-c", sb.settingsPath(), "-l", sb.logPath()}).exitCode, 0);
        else
            first = sb.startClient();
        ASSERT_TRUE(sb.waitForControl()) << sb.log();

        std::vector<std::string> args = {"-c", sb.dir() + "/second.ini", "-l", sb.dir() + "/second.log"};
        if (c.secondIsService)
            args.push_back("-n");
        const ProcessResult r = sb.runClient(args, -1, 20s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_TRUE(sb.waitForControl()) << "the first instance goes on";

        if (first) {
            first->signal(SIGTERM);
            EXPECT_FALSE(first->wait(20s).timedOut);
        } else {
            const pid_t pid = servicePid(sb);
            ASSERT_GT(pid, 0);
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            EXPECT_TRUE(sb.waitForProcessGone(pid, 20s));
        }
    }
}

// With the system log as the target and no system logger, the service's
// reason would be seen nowhere: the starting process prints it.
TEST(StartupOutcome, AFailedServiceStartTellsItsReasonWithoutASystemLogger)
{
    Sandbox::Options o;
    o.driverDirectory = false;
    Sandbox sb(o);
    REQUIRE_SANDBOX(sb);
    quietConsole(sb);
    const ProcessResult r = sb.runClient({"-n", "-c", sb.settingsPath()}, -1, 20s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error preloading client driver, no vhci_hcd driver loaded; ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(::access(sb.insidePath(kPidFile).c_str(), F_OK), 0);
}

TEST(StartupOutcome, ASettingsPathThatCannotBeWrittenEndsStartup)
{
    for (const bool service : {false, true}) {
        SCOPED_TRACE(service ? "service" : "foreground");
        Sandbox sb;
        REQUIRE_SANDBOX(sb);
        std::vector<std::string> args = {"-c", "/tmp/nosuchdir/conf.ini", "-l", sb.logPath()};
        if (service)
            args.push_back("-n");
        const ProcessResult r = sb.runClient(args, -1, 20s);
        EXPECT_FALSE(r.timedOut) << sb.log();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(
            r.err, "The settings file /tmp/nosuchdir/conf.ini cannot be written (No such file or directory)\n"))
            << r.err;
        EXPECT_TRUE(sb.waitUntil([&] { return !sb.runsProcess("bcclient"); }, 10s));
        EXPECT_NE(::access(sb.insidePath(kPidFile).c_str(), F_OK), 0);
    }
}

// A settings file that another user owns, or may write, could hold a hook
// that root would run: it is refused before anything of it is used.
TEST(StartupOutcome, ASettingsFileOthersCouldChangeIsRefused)
{
    struct Case {
        int owner;
        mode_t mode;
        bool service;
        std::string why;
    };
    const Case cases[] = {
        {kNobody, 0600, false, "owned by another user"},
        {kNobody, 0644, true, "owned by another user"},
        {0, 0666, false, "writable by group or others"},
        {0, 0620, false, "writable by group or others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.owner << " " << std::oct << c.mode << (c.service ? " service" : ""));
        Sandbox sb;
        REQUIRE_SANDBOX(sb);
        SandboxedFakeServer server(sb);
        const int port =
            server.start({"--listen", "127.0.0.1", "--serial", "SRV1", "--simulated-device", "0403:6001:5"});
        ASSERT_GT(port, 0) << server.output();
        const std::string marker = sb.dir() + "/hook-ran";
        const std::string planted = "/tmp/planted.ini";
        const std::string text = "[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) +
                                 "\n[AutoShare]\nSRV1.5=1\n[Events]\nonClientBeforeBind.SRV1=id > " + marker + "\n";
        {
            std::ofstream(sb.insidePath(planted)) << text;
        }
        ASSERT_EQ(::chown(sb.insidePath(planted).c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(sb.insidePath(planted).c_str(), c.mode), 0);

        std::vector<std::string> args = {Sandbox::clientBinary(), "-c", planted, "-l", sb.logPath()};
        if (c.service)
            args.push_back("-n");
        Subprocess client;
        ASSERT_TRUE(client.start(sb.inside(args)));
        const ProcessResult r = client.wait(15s);
        EXPECT_FALSE(r.timedOut) << sb.log();
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(contains(r.err, "The settings file " + planted + " is not used (" + c.why + ")\n")) << r.err;
        EXPECT_EQ(server.received(1, kUseDevice), 0u);
        EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the hook ran";
        EXPECT_EQ(sb.readFile(sb.insidePath(planted)), text);
        EXPECT_TRUE(sb.waitUntil([&] { return !sb.runsProcess("bcclient"); }, 10s));
    }
}

TEST(StartupOutcome, TheSavedSettingsFileIsOwnerOnly)
{
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds a signal back while the idle program waits
    // in its event loop, so the SIGTERM at the end may never be handled.
    GTEST_SKIP() << "the thread sanitizer holds signals back until the wait has ended";
#endif
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    sb.writeSettings("[General]\nAutoFind=0\n");
    ASSERT_EQ(::chmod(sb.settingsPath().c_str(), 0644), 0);
    auto client = sb.startClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(sb.waitForControl()) << sb.log();
    EXPECT_EQ(sb.control("MANUAL HUB ADD,127.0.0.1:7999").out, "OK\n");
    EXPECT_TRUE(sb.waitUntil([&] { return contains(sb.readFile(sb.settingsPath()), "127.0.0.1:7999"); }, 10s));
    EXPECT_EQ(fileMode(sb.settingsPath()), 0600u);
    client->signal(SIGTERM);
    EXPECT_FALSE(client->wait(20s).timedOut) << sb.log();
    EXPECT_EQ(fileMode(sb.settingsPath()), 0600u);
}

// Ctrl-C and a hang-up end the program the way SIGTERM does: the kernel
// device monitor is stopped, and the endpoints and the pid file are removed.
TEST(StartupOutcome, InterruptAndHangUpTakeTheOrderlyStop)
{
    struct Case {
        int signal;
        bool service;
    };
    const Case cases[] = {{SIGINT, false}, {SIGHUP, false}, {SIGINT, true}, {SIGHUP, true}, {SIGTERM, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + (c.service ? " service" : " foreground"));
        Sandbox sb;
        REQUIRE_SANDBOX(sb);
        std::vector<std::string> files = kEndpoints;
        std::unique_ptr<Subprocess> client;
        pid_t pid = -1;
        if (c.service) {
            ASSERT_EQ(sb.runClient({"-n", "-c", sb.settingsPath(), "-l", sb.logPath()}).exitCode, 0);
            files.push_back(kPidFile);
        } else {
            client = sb.startClient();
            ASSERT_TRUE(client);
        }
        ASSERT_TRUE(sb.waitForControl()) << sb.log();
        pid = c.service ? servicePid(sb) : client->pid();
        ASSERT_GT(pid, 0);
        for (const std::string& f : files)
            ASSERT_EQ(::access(sb.insidePath(f).c_str(), F_OK), 0) << f;

        ASSERT_EQ(::kill(pid, c.signal), 0);
        if (client) {
            const ProcessResult r = client->wait(20s);
            EXPECT_FALSE(r.timedOut) << sb.log();
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exitCode, 0) << r.err;
        } else {
            EXPECT_TRUE(sb.waitForProcessGone(pid, 20s)) << sb.log();
        }
        EXPECT_TRUE(contains(sb.log(), "Kernel device monitor stopped")) << sb.log();
        for (const std::string& f : files)
            EXPECT_NE(::access(sb.insidePath(f).c_str(), F_OK), 0) << f << " is left";
    }
}

} // namespace
