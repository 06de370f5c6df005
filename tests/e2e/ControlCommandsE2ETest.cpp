// The command set of the real executable in the sandbox: "-t" requests with
// their answers and exit codes, the same requests over the pipes and the
// socket, privilege for the raw settings commands, EXIT, and a second start
// of the program while one runs.

#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <tinyxml2.h>

#include "support/ControlClient.h"
#include "support/RunningClientTest.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"

namespace {

using namespace std::chrono_literals;

// Sends requests to a running client and compares whole answers, so the texts here are part of the
// tested interface. Requests go through sandbox_.control when exit code and printed form matter,
// and through controlClient when the bare answer does. Commands that change the server list are
// acknowledged before the list shows the change, so awaitAnswer repeats a query until its
// predicate holds. ConnectedServerE2ETest adds a fake server on top of the same fixture, and the
// last test starts its own sandbox because it needs the client as a service.
constexpr int NOBODY = 65534;

// Holds only while no server is listed and the switches have their defaults. It has no final
// newline: "-t" adds one when it prints, so comparisons with control() append "\n" and those with
// a pipe answer do not.
const std::string EMPTY_LIST = "Brindlecove Client IPC, below are the available devices:\n"
                               "(Value in brackets = address, * = Auto-Use)\n"
                               "\n"
                               "\n"
                               "Auto-Find currently on\n"
                               "Auto-Use All currently off\n"
                               "Reverse Lookup currently off\n"
                               "Reverse SSL Lookup currently off\n"
                               "Brindlecove Client not running as a service";

// Only the start of the help text, compared with rfind(HELP_START, 0) == 0, which tries position 0
// alone and so means "begins with".
const std::string HELP_START = "\nBrindlecove Client (v6.0.2) API commands (<> = required, [] = optional, | = OR):\n\n";

class ControlCommandsE2ETest : public RunningClientTest {
protected:
    // Asks until the answer holds what is expected or the deadline passes.
    std::string awaitAnswer(const std::string& request, const std::function<bool(const std::string&)>& expected,
                            std::chrono::milliseconds deadline = 10s)
    {
        std::string answer;
        // The predicate stores each answer before judging it. After a timeout the caller therefore
        // gets the last unsuitable answer, and its own comparison fails with that text on show.
        Sandbox::waitUntil([&] { return expected(answer = sandbox_.controlClient().request(request).answer); },
                           deadline, 50ms);
        return answer;
    }
};

TEST_F(ControlCommandsE2ETest, HelpAndListWithTheirExitCodes)
{
    ProcessResult r = sandbox_.control("HELP");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(HELP_START, 0), 0u) << r.out;
    // The help text names the path of the binary, so this ending is put together at run time.
    const std::string examples = "\nE.g: To get a list of devices, " + Sandbox::clientBinary() +
                                 " -t \"LIST\"\nE.g: Use a device, " + Sandbox::clientBinary() +
                                 " -t \"USE,QNAP.114\"\n";
    // Must stop the test here: with a shorter output the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(r.out.size(), examples.size());
    EXPECT_EQ(r.out.substr(r.out.size() - examples.size()), examples);

    // Lower case on purpose, since command names match in either case.
    r = sandbox_.control("list");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, EMPTY_LIST + "\n");
}

// Three outcomes are told apart: an ordinary answer exits with 0, one that begins with "ERROR"
// with 2, and one that begins with "FAILED" with 1.
TEST_F(ControlCommandsE2ETest, ExitCodesFollowTheAnswer)
{
    ProcessResult r = sandbox_.control("VERSION");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "6.0.2\n");
    r = sandbox_.control("NO SUCH COMMAND,1");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "ERROR: Unknown IPC request \"NO SUCH COMMAND,1\"\n");
    r = sandbox_.control("USE,nohost.5");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "ERROR: Invalid address\n");
    // Device 5 of connection 1 in the number form: nothing answers its waiter.
    r = sandbox_.control("USE,4294967301");
    // 4294967301 is 1 * 4294967296 + 5, so the upper 32 bits give the connection and the lower 32
    // the device. The number form is accepted without such a device being present, which is why
    // this ends as a timeout with 1 and not as an invalid address with 2.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "FAILED: API Timeout 3 sec\n");
    // Still serving after the wait.
    EXPECT_EQ(sandbox_.control("VERSION").out, "6.0.2\n");
}

TEST_F(ControlCommandsE2ETest, SettingsCommandsAsRootAndAsAnotherUser)
{
    // The value itself has a comma: everything after the second comma is stored, so "a,b" must
    // come back whole.
    ProcessResult r = sandbox_.control("CONFIG_WRITE_STRING,/General/Note,a,b");
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(sandbox_.control("CONFIG_READ_STRING,/General/Note").out, "a,b\n");
    // Read from disk while the client still runs, so a write has to reach the file without waiting
    // for the exit.
    EXPECT_NE(sandbox_.readFile(sandbox_.settingsPath()).find("Note=a,b"), std::string::npos);
    EXPECT_EQ(sandbox_.control("CONFIG_WRITE_INT,/General/Count,5,1").out, "OK\n");
    // The 0 in the request differs from the stored 5, so the answer cannot be an echo of the
    // argument.
    EXPECT_EQ(sandbox_.control("CONFIG_READ_INT,/General/Count,0").out, "5\n");

    r = sandbox_.control("CONFIG_READ_STRING,/General/Note", NOBODY);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "ERROR: Permission denied\n");
    r = sandbox_.control("CONFIG_WRITE_BOOL,/General/AutoFind,0", NOBODY);
    EXPECT_EQ(r.out, "ERROR: Permission denied\n");
    EXPECT_EQ(sandbox_.control("DELETE_CONFIG_ON_EXIT", NOBODY).out, "ERROR: Permission denied\n");
    // Reading numbers and switches is open to every local user.
    r = sandbox_.control("CONFIG_READ_INT,/General/Count,0", NOBODY);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "5\n");
    // EMPTY_LIST says that Auto-Find is on, so this also shows that the refused write of 0 above
    // changed nothing.
    EXPECT_EQ(sandbox_.control("LIST", NOBODY).out, EMPTY_LIST + "\n");
    EXPECT_EQ(sandbox_.control("CONFIG_READ_STRING,/General/Note").out, "a,b\n");
}

TEST_F(ControlCommandsE2ETest, ClientStateAndServerInfo)
{
    const ProcessResult r = sandbox_.control("GET CLIENT STATE");
    EXPECT_EQ(r.exitCode, 0);
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(r.out.c_str(), r.out.size()), tinyxml2::XML_SUCCESS) << r.out;
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->Name(), "state");
    // With no server connected the state is a bare root element, still well-formed XML.
    EXPECT_EQ(doc.RootElement()->FirstChildElement(), nullptr);

    // An unknown server name is not an error: the answer is empty, the exit code 0, and the
    // newline comes from printing.
    const ProcessResult info = sandbox_.control("SERVER INFO,nobody");
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_EQ(info.out, "\n");
}

TEST_F(ControlCommandsE2ETest, ManualServerListThroughItsEvents)
{
    EXPECT_EQ(sandbox_.control("MANUAL HUB LIST").out, "\n");
    EXPECT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:7999").out, "OK\n");
    // "OK" means the event was accepted, not that the list has changed, hence the polling. The
    // newline expected here belongs to the list itself, as this answer comes straight from the
    // socket.
    EXPECT_EQ(awaitAnswer("MANUAL HUB LIST", [](const std::string& a) { return !a.empty(); }), "127.0.0.1:7999\n");
    // Blanks around the address are dropped, and an address without a port is listed with 7575.
    EXPECT_EQ(sandbox_.control("MANUAL HUB ADD, 127.0.0.2 ").out, "OK\n");
    EXPECT_EQ(
        awaitAnswer("MANUAL HUB LIST", [](const std::string& a) { return a.find("127.0.0.2") != std::string::npos; }),
        "127.0.0.1:7999\n127.0.0.2:7575\n");
    EXPECT_EQ(sandbox_.control("MANUAL HUB REMOVE,127.0.0.1:7999").out, "OK\n");
    // Waits for the removed entry to go and then compares the whole text, so the other entry must
    // have survived.
    EXPECT_EQ(awaitAnswer("MANUAL HUB LIST", [](const std::string& a) { return a.find("7999") == std::string::npos; }),
              "127.0.0.2:7575\n");
    EXPECT_EQ(sandbox_.control("MANUAL HUB REMOVE ALL").out, "OK\n");
    EXPECT_EQ(awaitAnswer("MANUAL HUB LIST", [](const std::string& a) { return a.empty(); }), "");
}

// A fake server inside the sandbox, put on the manual list; the texts show
// it once its connection reports in.
class ConnectedServerE2ETest : public ControlCommandsE2ETest {
protected:
    void SetUp() override
    {
        ControlCommandsE2ETest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it has to
        // be checked before the sandbox is used here.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The device fields are vendor ID, product ID, address, product name and state:
        // "1234:0abc:5:Disk:1" is later shown as 0x1234, 0x0abc, labhub.5 and Disk, and state 1
        // means free.
        const int port = server_.start(
            {"--server-name", "lab", "--serial", "SER1", "--hostname", "labhub", "--device", "1234:0abc:5:Disk:1"});
        ASSERT_GT(port, 0) << server_.output();
        port_ = std::to_string(port);
        ASSERT_EQ(sandbox_.control("MANUAL HUB ADD,127.0.0.1:" + port_).out, "OK\n");
    }

    void TearDown() override
    {
        server_.stop();
        ControlCommandsE2ETest::TearDown();
    }

    std::string awaitList(const std::string& text)
    {
        return awaitAnswer("LIST", [&](const std::string& a) { return a.find(text) != std::string::npos; });
    }

    // Refers to the base class's sandbox_, which is built before this member and destroyed after
    // it.
    SandboxedFakeServer server_{sandbox_};
    std::string port_;
};

TEST_F(ConnectedServerE2ETest, ServerLineInfoAndState)
{
    // The blank before the line end is part of the format, and the port is the one the server was
    // given for this run.
    const std::string line = "\nlab (labhub:" + port_ + ") \n";
    ASSERT_NE(awaitList(line).find(line), std::string::npos) << sandbox_.log();

    // The name is found despite the blanks and the capitals, while the answer keeps the server's
    // own spelling.
    const std::string info = sandbox_.controlClient().request("SERVER INFO, LAB ").answer;
    EXPECT_EQ(info.rfind("NAME: lab\n", 0), 0u) << info;
    EXPECT_NE(info.find("ADDRESS: 127.0.0.1 ("), std::string::npos) << info;
    EXPECT_NE(info.find("\nPORT: " + port_ + "\n"), std::string::npos) << info;

    const std::string state = sandbox_.controlClient().request("GET CLIENT STATE").answer;
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(state.c_str(), state.size()), tinyxml2::XML_SUCCESS) << state;
    // The connection details sit in a child of the server element, so both levels are checked
    // before attributes are read.
    const tinyxml2::XMLElement* server = doc.RootElement()->FirstChildElement("server");
    ASSERT_NE(server, nullptr) << state;
    const tinyxml2::XMLElement* connection = server->FirstChildElement("connection");
    ASSERT_NE(connection, nullptr);
    EXPECT_STREQ(connection->Attribute("hostname"), "labhub");
    EXPECT_STREQ(connection->Attribute("serverName"), "lab");
}

// The server reports its device free (state 1).
TEST_F(ConnectedServerE2ETest, DeviceLineAndDeviceInfo)
{
    // The server line can appear before its devices do, so this waits for the device address, made
    // of host name and device number.
    const std::string list = awaitList("(labhub.5)");
    ASSERT_NE(list.find("\nlab (labhub:" + port_ + ") \n   --> Disk (labhub.5) \n"), std::string::npos)
        << list << sandbox_.log();
    const std::string info = sandbox_.controlClient().request("DEVICE INFO,LABHUB.5").answer;
    EXPECT_EQ(info, "ADDRESS: labhub.5\nVENDOR: Fake Vendor\nVENDOR ID: 0x1234\nPRODUCT: Disk\nPRODUCT ID: 0x0abc\n"
                    "SERIAL: SERIAL-1\nIN USE BY: NO ONE\n");
    const std::string state = sandbox_.controlClient().request("GET CLIENT STATE").answer;
    tinyxml2::XMLDocument doc;
    ASSERT_EQ(doc.Parse(state.c_str(), state.size()), tinyxml2::XML_SUCCESS) << state;
    const tinyxml2::XMLElement* device = doc.RootElement()->FirstChildElement("server")->FirstChildElement("device");
    ASSERT_NE(device, nullptr) << state;
    EXPECT_STREQ(device->Attribute("address"), "5");
    EXPECT_STREQ(device->Attribute("autoUse"), "not-set");
}

TEST_F(ControlCommandsE2ETest, TheSameRequestsOverThePipesAndTheSocket)
{
    const ControlClient c = sandbox_.controlClient();
    // The printed text is the reference: both direct routes must give the same text less the
    // newline added in printing.
    const std::string help = sandbox_.control("HELP").out;
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(c.request("HELP").answer + "\n", help);
    EXPECT_EQ(c.pipeRequest("HELP").answer + "\n", help);
    EXPECT_EQ(c.pipeRequest("LIST").answer, EMPTY_LIST);
    EXPECT_EQ(c.pipeRequest("version").answer, "6.0.2");
    EXPECT_EQ(c.pipeRequest("USE,nohost.1").answer, "ERROR: Invalid address");
    // The pipes carry no identity: no raw settings access through them.
    EXPECT_EQ(c.pipeRequest("CONFIG_READ_STRING,/General/AutoFind").answer, "ERROR: Permission denied");
    // The same setting that was refused as a string may be read as a switch, so access depends on
    // the command and not on the key.
    EXPECT_EQ(c.pipeRequest("CONFIG_READ_BOOL,/General/AutoFind,1").answer, "TRUE");
}

TEST_F(ControlCommandsE2ETest, HelpStillAnswersAfterHostileInput)
{
    const ControlClient c = sandbox_.controlClient();
    // The fixed seed makes a failing round repeatable; the lengths below run from 1 to 3000 bytes.
    std::mt19937 random(6103);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 10; ++round) {
        std::string garbage(1 + random() % 3000, '\0');
        for (char& ch : garbage)
            ch = static_cast<char>(byte(random));
        // Random bytes have no fixed answer, so the test asks only that the exchange is brought to
        // an end.
        EXPECT_TRUE(c.request(garbage).closed) << round;
        EXPECT_TRUE(c.pipeRequest(garbage).closed) << round;
    }
    const std::string commas(70000, ',');
    c.request(commas); // over the request limit: dropped
    EXPECT_EQ(c.request("USE," + std::string(4000, '.')).answer, "ERROR: Invalid address");
    EXPECT_EQ(c.request("DEVICE INFO,99999999999999999999999").answer, "ERROR: invalid address");
    EXPECT_EQ(c.request("EVT,<" + std::string(3000, 'a')).answer, "ERROR:XML load failed");
    // "OK" says only that the request was taken, as this fixture has no server to rename.
    EXPECT_EQ(c.request("SERVER RENAME," + std::string(5000, ':')).answer, "OK");
    const ProcessResult r = sandbox_.control("HELP");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(HELP_START, 0), 0u) << r.out;
    EXPECT_EQ(c.pipeRequest("HELP").answer.rfind(HELP_START, 0), 0u);
}

TEST_F(ControlCommandsE2ETest, ExitStopsTheClient)
{
    const ProcessResult r = sandbox_.control("EXIT");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "OK\n");
    // The answer to EXIT comes while the program is still shutting down, so its own exit code has
    // to be waited for separately.
    const ProcessResult end = program_->wait(20s);
    program_.reset();
    EXPECT_FALSE(end.timedOut) << sandbox_.log();
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_TRUE(sandbox_.waitForFile("/tmp/bcclient_ipc", false));
    // With no client left to answer, "-t" itself fails with 2.
    EXPECT_EQ(sandbox_.control("VERSION").exitCode, 2);
}

TEST_F(ControlCommandsE2ETest, SecondStartFindsTheRunningInstance)
{
    // In the foreground it sends SHOW, says on standard error where to turn
    // and ends with a failure status: it did not start.
    ProcessResult r = sandbox_.runClient({"-c", sandbox_.settingsPath(), "-l", sandbox_.dir() + "/second.log"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Brindlecove Client is already running; run "), std::string::npos) << r.err;
    // As a service it says so on standard error and does not fork.
    r = sandbox_.runClient({"-n", "-c", sandbox_.settingsPath(), "-l", sandbox_.dir() + "/second.log"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("An instance of Brindlecove Client service is already running!"), std::string::npos) << r.err;
    EXPECT_FALSE(sandbox_.waitForFile("/run/bcclient.pid", true, 200ms));
    EXPECT_EQ(sandbox_.control("VERSION").out, "6.0.2\n");
}

TEST(ControlCommandsServiceE2ETest, ForegroundStartNamesTheRunningService)
{
    Sandbox sandbox;
    REQUIRE_SANDBOX(sandbox);
    ProcessResult r = sandbox.runClient({"-n", "-c", sandbox.settingsPath(), "-l", sandbox.logPath()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(sandbox.waitForControl()) << sandbox.log();
    EXPECT_EQ(sandbox.control("IS SERVICE").out, "TRUE\n");
    const std::string list = sandbox.control("LIST").out;
    EXPECT_NE(list.find("\nBrindlecove Client is running as a service\n"), std::string::npos) << list;

    r = sandbox.runClient({"-c", sandbox.settingsPath(), "-l", sandbox.dir() + "/second.log"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Brindlecove Client is currently running as a service, run:\n\n" + Sandbox::clientBinary() +
                         " -t \"HELP\"\n\non the command line for help.\n");

    EXPECT_EQ(sandbox.control("EXIT").out, "OK\n");
    EXPECT_TRUE(sandbox.waitForFile("/run/bcclient.pid", false, 20s)) << sandbox.log();
    EXPECT_TRUE(sandbox.waitForFile("/tmp/bcclient_ipc", false, 20s));
}

} // namespace
