// The real program against another local user (uid 65534) on the same
// machine: the control socket cannot be removed or replaced, a listener of
// that user at the socket path gets no request, trees and links planted at
// the program's paths neither stop start-up nor are followed, a server's
// error text stays one log line, the stored-password key goes with the
// settings, and every file and directory the program makes has its mode.

#include "support/ImpostorListener.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Sets up what another local user could leave behind or try, runs the client against it, and then
// checks the files, the log and the answers. Commands given NOBODY run inside the sandbox as that
// user, while statInside and readFile look at the result from the test process. Apart from the
// first test, each one makes its own sandbox, because the planted files must be in place before
// the client starts. Logs are compared by exact text, so the messages are part of what is tested.
constexpr int NOBODY = 65534;

// A failed lookup gives mode 0, which matches no file type. The owner is then 0 as well, the same
// as root, so a check of st_uid means something only together with a check that the path exists.
struct stat statInside(const Sandbox& sandbox, const std::string& path)
{
    struct stat st {};
    if (::lstat(sandbox.insidePath(path).c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

// Splits at "\n" only: a "\r" stays in its line, a last line without an end still counts, and
// empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// "mkdir -p" of a tree this deep, as the given user, inside the sandbox.
ProcessResult plantTree(Sandbox& sandbox, const std::string& top, int depth, int uid)
{
    // The top directory counts as the first level: depth 40 makes top and 39 nested "d"
    // directories, and depth 1 makes top alone.
    std::string path = top;
    for (int i = 1; i < depth; ++i)
        path += "/d";
    return sandbox.run({"mkdir", "-p", path}, uid);
}

using RunningClientSecurityE2ETest = RunningClientTest;

TEST_F(RunningClientSecurityE2ETest, AnotherUserCannotRemoveOrReplaceTheSocket)
{
    // Covers removing, renaming and replacing, first for the socket and then for its directory.
    // The sticky bit on the directory is what stops the first three, since every user may write in
    // it.
    const std::vector<std::vector<std::string>> attempts = {
        {"rm", "-f", "/tmp/bcclient_ipc/socket"},
        {"mv", "-f", "/tmp/bcclient_ipc/socket", "/tmp/bcclient_ipc/mine"},
        {"ln", "-sfn", "/tmp/elsewhere", "/tmp/bcclient_ipc/socket"},
        {"rm", "-rf", "/tmp/bcclient_ipc"},
        {"mv", "-f", "/tmp/bcclient_ipc", "/tmp/moved"},
    };
    // The inode number is kept because a substituted socket would still pass S_ISSOCK; only an
    // unchanged inode shows that it is the same one.
    const struct stat before = statInside(sandbox_, "/tmp/bcclient_ipc/socket");
    ASSERT_TRUE(S_ISSOCK(before.st_mode));
    for (const std::vector<std::string>& attempt : attempts) {
        SCOPED_TRACE(attempt[0] + " " + attempt[attempt.size() - 1]);
        const ProcessResult r = sandbox_.run(attempt, NOBODY);
        EXPECT_NE(r.exitCode, 0) << r.out << r.err;
        const struct stat now = statInside(sandbox_, "/tmp/bcclient_ipc/socket");
        EXPECT_TRUE(S_ISSOCK(now.st_mode));
        EXPECT_EQ(now.st_ino, before.st_ino);
    }
    // The same user that failed to displace the socket may still use it.
    EXPECT_EQ(sandbox_.control("IS SERVICE", NOBODY).out, "FALSE\n");
}

TEST(LocalSecurityE2ETest, ListenerOfAnotherUserGetsNoRequestAndStartUpTakesThePathOver)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    {
        // The listener is given the sandbox's mount namespace, so that its path means the
        // sandbox's /tmp and not the machine's. It lives until the end of this block, which frees
        // the path for the next one.
        ImpostorListener impostor("/tmp/bcclient_ipc", NOBODY, sandbox.mountNamespacePath());
        ASSERT_TRUE(impostor.listening());
        // The request has a password in it, so it matters that the refusal comes from the owner of
        // the listening socket before anything is sent.
        const ProcessResult r = sandbox.control("USE,1,MyDevicePassword");
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "IPC client refused /tmp/bcclient_ipc/socket: it is served by uid 65534, not by root or "
                         "this user\n");
        EXPECT_EQ(impostor.received(), 0) << "the connection was made, but no request sent";
    }
    {
        // Start-up's probe of a running instance does not take the impostor
        // for one: the program starts and makes the socket directory its own.
        ImpostorListener impostor("/tmp/bcclient_ipc", NOBODY, sandbox.mountNamespacePath());
        ASSERT_TRUE(impostor.listening());
        // The impostor is still listening at this point, so start-up has to deal with a live
        // socket and not with a leftover file.
        std::unique_ptr<Subprocess> program = sandbox.startClient();
        ASSERT_TRUE(program);
        EXPECT_EQ(impostor.received(), 0);
        EXPECT_TRUE(sandbox.waitForControl()) << sandbox.log();
        // Checked after waitForControl, when the directory is known to be there; owner 0 means
        // that the one made by uid 65534 is no longer in use.
        EXPECT_EQ(statInside(sandbox, "/tmp/bcclient_ipc").st_uid, 0u);
        program->signal(SIGTERM);
        EXPECT_FALSE(program->wait(20s).timedOut);
    }
}

TEST(LocalSecurityE2ETest, TreesTooDeepToRemoveAtTheEndpointPathsDoNotStopStartUp)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    // One tree stands where the socket directory belongs and one where a pipe does, so both kinds
    // of endpoint must get past an obstacle.
    for (const char* path : {"/tmp/bcclient_ipc", "/tmp/bcclient_response"}) {
        const ProcessResult r = plantTree(sandbox, path, 40, NOBODY);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    std::unique_ptr<Subprocess> program = sandbox.startClient();
    ASSERT_TRUE(program);
    EXPECT_TRUE(sandbox.waitForControl()) << sandbox.log();
    EXPECT_EQ(sandbox.control("IS SERVICE", NOBODY).out, "FALSE\n");
    // Needs the answer pipe, so it shows that the second tree's path was really taken over.
    EXPECT_EQ(sandbox.controlClient().pipeRequest("IS SERVICE").answer, "FALSE");
    const std::string log = sandbox.log();
    // The name is matched only up to "aside-" because the rest is not fixed here. A count of 1
    // means that one move was enough.
    EXPECT_EQ(
        countOf(log, "IPC Server could not remove /tmp/bcclient_ipc and moved it aside to /tmp/bcclient_ipc.aside-"),
        1u)
        << log;
    EXPECT_EQ(countOf(log, "IPC Server could not remove /tmp/bcclient_response and moved it aside to "
                           "/tmp/bcclient_response.aside-"),
              1u)
        << log;
    program->signal(SIGTERM);
    EXPECT_FALSE(program->wait(20s).timedOut);
}

TEST(LocalSecurityE2ETest, LinksPlantedAtTheLogSettingsAndAnswerPathsAreNotFollowed)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    // A directory every user may write in, without the sticky bit (so the
    // kernel's own link protection of /tmp does not decide the outcome).
    const std::string shared = sandbox.dir() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    // mkdir's mode is reduced by the umask, so chmod is needed to really get 0777.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string precious = sandbox.dir() + "/precious";
    {
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the client starts.
        std::ofstream(precious) << "root's own\n";
    }
    // Never made by the test, so if it exists later, something was created through the dangling
    // link.
    const std::string created = sandbox.dir() + "/created";

    struct Case {
        const char* name;
        std::string target;
    };
    // The two cases fail in different ways if the link is followed: an existing target would be
    // written to, a missing one created.
    for (const Case& c : {Case{"link to a file", precious}, Case{"dangling link", created}}) {
        SCOPED_TRACE(c.name);
        // The link of the previous round is removed first, because "ln -s" fails on a name that
        // exists.
        const std::string logPath = shared + "/bc.log";
        ::unlink(logPath.c_str());
        ASSERT_EQ(sandbox.run({"ln", "-s", c.target, logPath}, NOBODY).exitCode, 0);

        Subprocess program;
        ASSERT_TRUE(
            program.start(sandbox.inside({Sandbox::clientBinary(), "-c", sandbox.settingsPath(), "-l", logPath})));
        // A refused log file does not stop the program, unlike the refused settings file below: it
        // runs on and logs elsewhere.
        EXPECT_TRUE(sandbox.waitForControl());
        program.signal(SIGTERM);
        const ProcessResult r = program.wait(20s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_NE(r.err.find("The log file " + logPath + " is not used (a symbolic link); logging to the system log"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(sandbox.readFile(precious), "root's own\n");
        EXPECT_NE(::access(created.c_str(), F_OK), 0) << "nothing is created through the link";
    }

    // A link planted at the "-c" path: its target is neither read nor replaced,
    // and the program does not start.
    const std::string settingsPath = shared + "/bc.ini";
    {
        // The target now holds valid settings, so a refusal cannot be put down to bad content.
        std::ofstream(precious) << "[General]\nAutoFind=0\n";
    }
    ASSERT_EQ(sandbox.run({"ln", "-s", precious, settingsPath}, NOBODY).exitCode, 0);
    {
        Subprocess program;
        ASSERT_TRUE(program.start(sandbox.inside({Sandbox::clientBinary(), "-c", settingsPath})));
        // No signal is sent: the program has to end by itself, and a timeout would mean that it
        // had started.
        const ProcessResult r = program.wait(20s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("The settings file " + settingsPath + " is not used (a symbolic link)"), std::string::npos)
            << r.err;
        EXPECT_EQ(sandbox.readFile(precious), "[General]\nAutoFind=0\n");
        struct stat st {};
        // lstat looks at the link itself, so this shows that it was not replaced by a regular
        // file.
        EXPECT_EQ(::lstat(settingsPath.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    {
        std::ofstream(precious) << "root's own\n";
    }

    // The answer file of "-t ... -r" follows the same rule.
    const std::string answerPath = shared + "/answer.txt";
    ASSERT_EQ(sandbox.run({"ln", "-s", precious, answerPath}, NOBODY).exitCode, 0);
    // No client runs at this point, so the error text, not the exit code alone, shows that the
    // link was the reason.
    const ProcessResult r = sandbox.runClient({"-t", "LIST", "-r", answerPath});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("The file " + answerPath + " is not written (a symbolic link)"), std::string::npos) << r.err;
    EXPECT_EQ(sandbox.readFile(precious), "root's own\n");
}

TEST(LocalSecurityE2ETest, ServerErrorTextWithLineEndsIsOneLogLine)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    SandboxedFakeServer server(sandbox);
    // The doubled backslashes put the two characters \r, not a carriage return, on the server's
    // command line. The log is later expected to show the same written-out form.
    const int port = server.start({"--error-text", "bad\\r\\n2026-01-01 00:00:00 ERROR :FORGED LINE FROM SERVER\\n"});
    ASSERT_GT(port, 0) << server.output();
    // The server is in the settings before the start, so the client connects without any request
    // from the test.
    sandbox.writeSettings("[General]\nAutoFind=0\n[Settings]\nManualHubs=127.0.0.1:" + std::to_string(port) + "\n");
    std::unique_ptr<Subprocess> program = sandbox.startClient();
    ASSERT_TRUE(program);
    ASSERT_TRUE(sandbox.waitForLog("FORGED LINE FROM SERVER", 20s)) << sandbox.log() << server.output();
    program->signal(SIGTERM);
    EXPECT_FALSE(program->wait(20s).timedOut);

    // Collected after the program has ended, when the log is complete.
    std::vector<std::string> forged;
    for (const std::string& line : lines(sandbox.log())) {
        if (line.find("FORGED") != std::string::npos)
            forged.push_back(line);
    }
    ASSERT_EQ(forged.size(), 1u) << sandbox.log();
    // The count alone would not be enough, since a real line break would also leave one line with
    // FORGED. Finding "bad" and the forged part together in one line is what shows that it was not
    // split.
    EXPECT_NE(forged[0].find("bad\\r\\n2026-01-01 00:00:00 ERROR :FORGED LINE FROM SERVER\\n"), std::string::npos)
        << forged[0];
    EXPECT_NE(forged[0].rfind("2026-01-01 00:00:00 ERROR :FORGED", 0), 0u) << "the record keeps its own stamp";
    server.stop();
}

TEST(LocalSecurityE2ETest, EveryFileTheProgramMakesHasItsModeAndDeletedSettingsTakeTheKeyAlong)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    SandboxedFakeServer server(sandbox);
    const int port = server.start({"--hostname", "labhub", "--simulated-device", "1209:bc01:5"});
    ASSERT_GT(port, 0) << server.output();
    // As a service: the pid file too. "-e" writes a setting, so the settings
    // file is made.
    const ProcessResult started =
        sandbox.runClient({"-n", "-e", "-c", sandbox.settingsPath(), "-l", sandbox.logPath()});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_TRUE(sandbox.waitForControl()) << sandbox.log();
    ASSERT_EQ(sandbox.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).out, "OK\n");
    ASSERT_TRUE(Sandbox::waitUntil(
        [&] { return sandbox.controlClient().request("LIST").answer.find("(labhub.5)") != std::string::npos; }, 20s))
        << sandbox.log();
    // A password to store at the next bind (the stored form needs the key).
    ASSERT_EQ(sandbox
                  .control("EVT,<AddressConnIdStringPayload eventId=\"81\" address=\"5\" connectionId=\"1\" "
                           "string=\"MyDevicePassword\"/>")
                  .out,
              "OK\n");
    // The password sent above is stored only when the device is taken into use, so this must come
    // before the wait for the key file.
    ASSERT_EQ(sandbox.control("USE,labhub.5").out, "OK\n") << sandbox.log();
    const std::string keyPath = sandbox.settingsPath() + ".pwkey";
    ASSERT_TRUE(Sandbox::waitUntil([&] { return ::access(keyPath.c_str(), F_OK) == 0; }, 10s)) << sandbox.log();

    // The type and the permission bits are kept apart so that a failure tells a wrong kind of file
    // from a wrong mode.
    struct Expected {
        std::string path; // inside the sandbox
        mode_t type;
        mode_t mode;
    };
    const Expected table[] = {
        {"/tmp/bcclient_ipc", S_IFDIR, 01777},   {"/tmp/bcclient_ipc/socket", S_IFSOCK, 0777},
        {"/tmp/bcclient", S_IFIFO, 0666},        {"/tmp/bcclient_response", S_IFIFO, 0666},
        {sandbox.settingsPath(), S_IFREG, 0600}, {keyPath, S_IFREG, 0600},
        {sandbox.logPath(), S_IFREG, 0600},      {"/run/bcclient.pid", S_IFREG, 0644},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.path);
        const struct stat st = statInside(sandbox, e.path);
        // This also catches a missing file: its mode 0 has type 0, which equals no type in the
        // table.
        EXPECT_EQ(st.st_mode & S_IFMT, e.type);
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        EXPECT_EQ(st.st_uid, 0u);
    }

    // Only marks the settings for deletion; the files go when the program ends.
    ASSERT_EQ(sandbox.control("DELETE_CONFIG_ON_EXIT").out, "OK\n");
    const std::string pidText = sandbox.readFile(sandbox.insidePath("/run/bcclient.pid"));
    ASSERT_FALSE(pidText.empty());
    // The pid from inside the sandbox is used unchanged outside, so the sandbox must not number
    // its processes separately.
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pidText)), SIGTERM), 0);
    // The checks after this do not poll, so the program has to delete the settings and the key
    // before its pid file.
    EXPECT_TRUE(sandbox.waitForFile("/run/bcclient.pid", false, 20s)) << sandbox.log();
    EXPECT_NE(::access(sandbox.settingsPath().c_str(), F_OK), 0);
    EXPECT_NE(::access(keyPath.c_str(), F_OK), 0) << "the key of the deleted settings' passwords goes too";
    server.stop();
}

} // namespace
