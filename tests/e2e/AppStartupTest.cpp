// Whole-program start-up, control mode, service mode and stop, run as the
// real executable inside the sandbox.

#include "support/Sandbox.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The user id for runs without root rights.
constexpr int kNobody = 65534;

TEST(AppStartup, ForegroundLogsBannerAndStopsOnSigterm)
{
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    auto client = sb.startClient();
    ASSERT_TRUE(client);
    ASSERT_TRUE(sb.waitForLog("Log Started"));
    // The expected text stops before the compile date, which changes with each build.
    ASSERT_TRUE(sb.waitForLog("Brindlecove Client 6.0.2 starting (Compiled: ")) << sb.log();
    EXPECT_TRUE(sb.waitForLog("Client OS is Linux"));
    EXPECT_TRUE(sb.waitForLog("Using config at " + sb.settingsPath()));
    EXPECT_TRUE(sb.waitForLog("Administrator mode"));
    client->signal(SIGTERM);
    // Both checks are needed: a client that ignored the signal would show up as a time-out, one
    // killed by it would not exit with 0.
    ProcessResult r = client->wait(10s);
    EXPECT_FALSE(r.timedOut) << sb.log();
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(AppStartup, ControlModeWithoutInstanceExitsTwo)
{
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    ProcessResult r = sb.control("LIST");
    EXPECT_EQ(r.exitCode, 2);
    // Error 2 is ENOENT: no instance has created the socket yet. The exit code is 2 as well, but
    // it is the client's own status for a failed control call and not the error number.
    EXPECT_EQ(r.out, "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure the client is "
                     "already running before calling the IPC\n");

    // With "-r" the same text goes into the file, replacing its content.
    std::string redirect = sb.dir() + "/answer.txt";
    sb.writeSettings("");
    {
        // The old text is longer than the answer, so a file overwritten without being cut first
        // would keep a tail of dots and fail the exact comparison below.
        FILE* f = std::fopen(redirect.c_str(), "w");
        std::fputs("old content that is longer than the answer ................................................"
                   "...........................................",
                   f);
        std::fclose(f);
    }
    r = sb.runClient({"-t", "LIST", "-r", redirect});
    EXPECT_EQ(r.exitCode, 2);
    // Standard output has to stay empty, so the answer is redirected and not written twice.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sb.readFile(redirect), "IPC client AF_UNIX connect error 2 (No such file or directory). Make sure "
                                     "the client is already running before calling the IPC\n");

    // With "-n" the answer goes to standard error.
    r = sb.runClient({"-t", "LIST", "-n"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("IPC client AF_UNIX connect error 2"), std::string::npos);
}

TEST(AppStartup, DaemonWritesPidFileAndRemovesItOnSigterm)
{
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    // This call returns while the service lives on, because the started process forks and its
    // parent exits. From here the test can follow the service just through its files and its pid.
    ProcessResult r = sb.runClient({"-n", "-e", "-c", sb.settingsPath(), "-l", sb.logPath()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(sb.waitForFile("/run/bcclient.pid"));
    ASSERT_TRUE(sb.waitForLog("Brindlecove Client is running as a service")) << sb.log();
    std::string pidText = sb.readFile(sb.insidePath("/run/bcclient.pid"));
    // Fatal, because std::stol() throws on empty text.
    ASSERT_FALSE(pidText.empty());
    EXPECT_EQ(pidText.find_first_not_of("0123456789"), std::string::npos) << "digits only, no line end";
    struct stat st;
    ASSERT_EQ(::stat(sb.insidePath("/run/bcclient.pid").c_str(), &st), 0);
    // The mask leaves the permission bits alone; st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // The settings file the daemon created is owner-only.
    ASSERT_EQ(::stat(sb.settingsPath().c_str(), &st), 0) << "\"-e\" writes /General/AutoFind";
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pid_t pid = static_cast<pid_t>(std::stol(pidText));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The second argument turns the wait round: it now succeeds once the file has gone.
    EXPECT_TRUE(sb.waitForFile("/run/bcclient.pid", false, 10s)) << sb.log();
    EXPECT_TRUE(sb.waitForProcessGone(pid, 10s));
}

// The service's standard error goes nowhere once it has forked: a link at the
// log or settings path is told before that.
TEST(AppStartup, ServiceTellsOfLinkedLogAndSettingsPathsBeforeItForks)
{
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    const std::string target = sb.dir() + "/target";
    {
        // The block closes the stream, so the text is on disk before a client can follow a link to
        // it.
        std::ofstream(target) << "kept\n";
    }
    const std::string logLink = sb.dir() + "/linked.log";
    ASSERT_EQ(::symlink(target.c_str(), logLink.c_str()), 0);
    ProcessResult r = sb.runClient({"-n", "-c", sb.settingsPath(), "-l", logLink});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // A linked log path is no reason to stop: the service starts with the system log instead,
    // whereas a linked settings path further down ends the start-up with status 1.
    EXPECT_NE(r.err.find("The log file " + logLink + " is not used (a symbolic link); logging to the system log"),
              std::string::npos)
        << r.err;
    // The pid file is the sign of a finished start here, since the sandbox's usual log file is not
    // in use.
    ASSERT_TRUE(sb.waitForFile("/run/bcclient.pid"));
    const std::string pidText = sb.readFile(sb.insidePath("/run/bcclient.pid"));
    ASSERT_FALSE(pidText.empty());
    const pid_t pid = static_cast<pid_t>(std::stol(pidText));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    // The first service must be gone before the second run; otherwise its pid file could still be
    // there and break the check that none appears.
    EXPECT_TRUE(sb.waitForProcessGone(pid, 10s));

    const std::string settingsLink = sb.dir() + "/linked.ini";
    ASSERT_EQ(::symlink(target.c_str(), settingsLink.c_str()), 0);
    r = sb.runClient({"-n", "-c", settingsLink, "-l", sb.logPath()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "The settings file " + settingsLink + " is not used (a symbolic link)\n");
    // Waits a short while for a file that should not come, so a service that forked after all
    // would still be caught.
    EXPECT_FALSE(sb.waitForFile("/run/bcclient.pid", true, 200ms));
    // Checked after both runs, so neither the log nor the settings may have been written through
    // its link.
    EXPECT_EQ(sb.readFile(target), "kept\n");
}

TEST(AppStartup, UnprivilegedUserIsAskedForSudo)
{
    Sandbox sb;
    REQUIRE_SANDBOX(sb);
    ::chmod(sb.dir().c_str(), 0777);
    // The sandbox directory has just been opened to everyone, so this user could create its files
    // there and a refusal cannot be blamed on the directory's rights.
    ProcessResult r = sb.runClient({"-c", sb.dir() + "/nobody.ini", "-l", sb.dir() + "/nobody.log"}, kNobody);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Please run with sudo\n"), std::string::npos) << r.out << r.err;

    r = sb.runClient({"-n", "-c", sb.dir() + "/nobody.ini", "-l", sb.dir() + "/nobody.log"}, kNobody);
    EXPECT_EQ(r.exitCode, 0);
    // In service mode user-facing text goes to standard error.
    EXPECT_EQ(r.err, "Please run with sudo\n");
    EXPECT_FALSE(sb.waitForFile("/run/bcclient.pid", true, 200ms));
}

// Without a driver and without module files start-up fails, says what it
// tried and ends with a failure status; the system's module loader is the
// sandbox's stub, never the host's.
TEST(AppStartup, NoDriverAndNoModuleEndsStartupWithAReason)
{
    Sandbox::Options o;
    o.driverDirectory = false;
    Sandbox sb(o);
    REQUIRE_SANDBOX(sb);
    ProcessResult r = sb.runClient({"-c", sb.settingsPath(), "-l", sb.logPath()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // Signal 0 tells an orderly exit from a crash.
    EXPECT_EQ(r.signal, 0);
    const std::string log = sb.log();
    // The console gets an empty line and the same line as the log.
    EXPECT_EQ(r.out.substr(0, 2), "\nE") << r.out;
    // Dropping the leading line feed leaves exactly the line that must follow "ERROR :" in the
    // log, so console and log cannot drift apart in wording.
    EXPECT_NE(log.find("ERROR :" + r.out.substr(1)), std::string::npos) << r.out;
    EXPECT_NE(log.find("ERROR :Error preloading client driver, no vhci_hcd driver loaded; \"modprobe vhci-hcd\" "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("; usbip-core.ko not found; vhci-hcd.ko not found; /system/lib/modules/usbip-core.ko not "
                       "found; /system/lib/modules/vhci-hcd.ko not found\n"),
              std::string::npos)
        << log;
    // Status 127 is what a shell gives for a command it could not find. The stub did not run in
    // that case and left no record, so its call list is compared just when it did run.
    if (log.find("exited with status 127") == std::string::npos) {
        EXPECT_EQ(sb.readFile(sb.modprobeCallsPath()), "vhci-hcd\n") << "the stub ran, the host's loader did not";
    }
}

TEST(AppStartup, ServiceWithoutDriverExitsNonZeroAndLeavesNoPidFile)
{
    Sandbox::Options o;
    o.driverDirectory = false;
    Sandbox sb(o);
    REQUIRE_SANDBOX(sb);
    ProcessResult r = sb.runClient({"-n", "-c", sb.settingsPath(), "-l", sb.logPath()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(sb.log().find("ERROR :Error preloading client driver, no vhci_hcd driver loaded; "), std::string::npos)
        << sb.log();
    // The parent returned once the service's start-up had failed: its pid
    // file is gone by then.
    EXPECT_NE(::access(sb.insidePath("/run/bcclient.pid").c_str(), F_OK), 0);
    // The service may still be on its way out when the parent returns, so its processes get up to
    // ten seconds to vanish.
    EXPECT_TRUE(sb.processes().empty() || Sandbox::waitUntil([&] { return sb.processes().empty(); }, 10s));
}

} // namespace
