// The real program with addresses and paths that would mislead it: a server
// port outside 1-65535 is refused by the control API and skipped when it is
// in the settings file, and no connection reaches the port it would be cut
// to; GET LOG PATH names the log actually written; answer and log files that
// another user (uid 65534) made are not written, and a new answer file is
// owner-only.

#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr int kNobody = 65534;
constexpr int kLogin = 0;
constexpr int kClientReady = 9;
// 99999 cut to 16 bits.
constexpr int kCutPort = 99999 & 0xffff;

// A fake server on the port an out-of-range entry would be cut to, and one on
// a port of its own whose connection shows that the client has worked through
// everything asked before it.
class OutOfRangePortE2ETest : public RunningClientTest {
protected:
    // The servers only: each test starts the program with its own list.
    void SetUp() override
    {
        REQUIRE_SANDBOX(sandbox_);
        ASSERT_EQ(cut_.start({"--listen", "127.0.0.1", "--port", std::to_string(kCutPort)}), kCutPort) << cut_.output();
        witnessPort_ = witness_.start({"--listen", "127.0.0.1"});
        ASSERT_GT(witnessPort_, 0) << witness_.output();
    }

    void startClient(const std::string& manualHubs)
    {
        sandbox_.writeSettings("[General]\nAutoFind=0\n[Settings]\nManualHubs=" + manualHubs + "\n");
        startProgram();
    }

    std::string witnessEntry() const { return "127.0.0.1:" + std::to_string(witnessPort_); }

    bool witnessReady() const { return witness_.received(1, kClientReady) == 1; }

    SandboxedFakeServer cut_{sandbox_, "cut_port"};
    SandboxedFakeServer witness_{sandbox_, "witness"};
    int witnessPort_ = 0;
};

TEST_F(OutOfRangePortE2ETest, ControlRequestIsRefusedStoresNothingAndConnectsNowhere)
{
    startClient("");
    for (const char* request : {"MANUAL HUB ADD,127.0.0.1:99999", "MANUAL HUB REMOVE,127.0.0.1:99999"}) {
        SCOPED_TRACE(request);
        const ProcessResult r = sandbox_.control(request);
        EXPECT_EQ(r.out, "ERROR: Invalid address\n");
        EXPECT_EQ(r.exitCode, 2);
    }
    // Requests are handled in order: once the witness is connected, the
    // refused one would have been stored and connected before it.
    ASSERT_EQ(sandbox_.control("MANUAL HUB ADD," + witnessEntry()).out, "OK\n");
    ASSERT_TRUE(Sandbox::waitUntil([&] { return witnessReady(); }, 20s)) << witness_.output() << sandbox_.log();
    EXPECT_EQ(sandbox_.control("MANUAL HUB LIST").out, witnessEntry() + "\n\n");
    EXPECT_EQ(sandbox_.readFile(sandbox_.settingsPath()).find("99999"), std::string::npos);
    EXPECT_EQ(cut_.received(1, kLogin), 0u) << cut_.output();
}

TEST_F(OutOfRangePortE2ETest, StoredEntryIsSkippedWithALogLineAndNeverConnected)
{
    // The refresh after the scan would connect it again, so the witness
    // comes after it in the same scan.
    startClient("127.0.0.1:99999," + witnessEntry());
    ASSERT_TRUE(Sandbox::waitUntil([&] { return witnessReady(); }, 20s)) << witness_.output() << sandbox_.log();
    EXPECT_TRUE(sandbox_.waitForLog("Manual server 127.0.0.1:99999 skipped: its port is outside 1-65535"))
        << sandbox_.log();
    EXPECT_EQ(cut_.received(1, kLogin), 0u) << cut_.output();
    // Still listed, so that the user sees it and can take it out.
    EXPECT_EQ(sandbox_.control("MANUAL HUB LIST").out, "127.0.0.1:99999\n" + witnessEntry() + "\n\n");
}

// A directory every user may write in, without the sticky bit (so the
// kernel's own protection of /tmp does not decide the outcome).
std::string sharedDirectory(const Sandbox& sandbox)
{
    const std::string shared = sandbox.dir() + "/shared";
    ::mkdir(shared.c_str(), 0777);
    ::chmod(shared.c_str(), 0777);
    return shared;
}

// A file of uid 65534 with this content.
std::string plantForeignFile(const std::string& path, const std::string& content)
{
    std::ofstream(path) << content;
    if (::chown(path.c_str(), kNobody, kNobody) != 0)
        return "chown failed";
    return std::string();
}

struct LogRun {
    std::string answer; // GET LOG PATH
    std::string err;    // the program's standard error
};

// Starts the client with this "-l", asks GET LOG PATH, stops it.
LogRun runWithLog(Sandbox& sandbox, const std::string& logPath)
{
    LogRun run;
    Subprocess program;
    if (!program.start(sandbox.inside({Sandbox::clientBinary(), "-c", sandbox.settingsPath(), "-l", logPath})))
        return run;
    if (sandbox.waitForControl())
        run.answer = sandbox.control("GET LOG PATH").out;
    program.signal(SIGTERM);
    const ProcessResult r = program.wait(20s);
    EXPECT_FALSE(r.timedOut);
    run.err = r.err;
    return run;
}

TEST(LogPathE2ETest, GetLogPathAnswersTheLogInUse)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    sandbox.writeSettings("[General]\nAutoFind=0\n");
    const std::string shared = sharedDirectory(sandbox);
    const std::string linked = shared + "/linked.log";
    ASSERT_EQ(::symlink((sandbox.dir() + "/elsewhere").c_str(), linked.c_str()), 0);
    const std::string foreign = shared + "/theirs.log";
    ASSERT_EQ(plantForeignFile(foreign, "their own\n"), "");

    struct Case {
        const char* name;
        std::string logPath;
        std::string answer;
        std::string stderrLine;
    };
    const Case cases[] = {
        {"usable file", sandbox.logPath(), sandbox.logPath(), ""},
        {"missing directory", "/tmp/nodir/x.log", "",
         "The log file /tmp/nodir/x.log cannot be opened (No such file or directory)"},
        {"link", linked, "OSEventLog",
         "The log file " + linked + " is not used (a symbolic link); logging to the system log"},
        {"another user's file", foreign, "OSEventLog",
         "The log file " + foreign +
             " is not used (owned by uid 65534, not by root or the user who started the client); logging to the "
             "system log"},
        {"system log", "OSEventLog", "OSEventLog", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogRun run = runWithLog(sandbox, c.logPath);
        EXPECT_EQ(run.answer, c.answer + "\n");
        if (!c.stderrLine.empty()) {
            EXPECT_NE(run.err.find(c.stderrLine), std::string::npos) << run.err;
        }
    }
    EXPECT_EQ(sandbox.readFile(foreign), "their own\n");
    struct stat st {};
    EXPECT_NE(::lstat((sandbox.dir() + "/elsewhere").c_str(), &st), 0) << "nothing is made through the link";
}

using AnswerFileE2ETest = RunningClientTest;

TEST_F(AnswerFileE2ETest, AnotherUsersFileIsNotWrittenAndANewOneIsOwnerOnly)
{
    const std::string shared = sharedDirectory(sandbox_);
    const std::string foreign = shared + "/theirs.txt";
    ASSERT_EQ(plantForeignFile(foreign, "their own\n"), "");
    ProcessResult r = sandbox_.runClient({"-t", "VERSION", "-r", foreign});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("The file " + foreign +
                         " is not written (owned by uid 65534, not by root or the user who started the client)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sandbox_.readFile(foreign), "their own\n");

    // An answer that reaches no file is not taken for delivered.
    r = sandbox_.runClient({"-t", "VERSION", "-r", "/tmp/nodir/answer.txt"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("The file /tmp/nodir/answer.txt cannot be written (No such file or directory)"),
              std::string::npos)
        << r.err;

    const std::string fresh = shared + "/fresh.txt";
    r = sandbox_.runClient({"-t", "VERSION", "-r", fresh});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sandbox_.readFile(fresh), "6.0.2\n");
    struct stat st {};
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

} // namespace
