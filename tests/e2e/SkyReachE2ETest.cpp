// SkyReach in the real program: a SkyReach address on the manual list and the test
// rendezvous server in the settings. The client registers from 127.0.0.2, is brokered to
// the test peer on 127.0.0.3, punches, and opens the reliable-UDP session on the punched
// socket, which the peer has handed to the skyreach_peer program (ENet, optionally TLS,
// and the fake server's wire protocol); the client logs in, takes the hello and lists
// the server. A wrong pin removes the entry; a peer that never opens the session times
// out and the next refresh tries again; a peer that opens it but never answers TLS does
// not keep EXIT from ending the program. All inside the sandbox's private network.

#include "support/Hex.h"
#include "support/NetNamespace.h"
#include "support/RendezvousScript.h"
#include "support/Sandbox.h"
#include "support/SkyReachTestPeer.h"
#include "support/Subprocess.h"

#include "lookup/SkyReachAddress.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr const char* kPeerIdHex = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
constexpr const char* kPeerPinHex = "0badcafe";

std::string peerIdText()
{
    const auto id = bytesFromHex<16>(kPeerIdHex);
    char text[30] = {};
    std::size_t size = sizeof text;
    encodeBase58Id(text, size, id.data());
    return text;
}

std::string addressWithPin(const std::string& pinHex)
{
    const auto pin = bytesFromHex<4>(pinHex);
    char text[10] = {};
    std::size_t size = sizeof text;
    encodeBase58Pin(text, size, pin.data());
    return peerIdText() + "-" + text;
}

class SkyReachE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_SANDBOX(sandbox_);
        for (const char* ip : {"127.0.0.2", "127.0.0.3"})
            ASSERT_EQ(sandbox_.run({"ip", "addr", "add", std::string(ip) + "/8", "dev", "lo"}).exitCode, 0);
        // The scripts run in the sandbox's network, started from this thread while it is there.
        NetNamespace::Enter inside(sandbox_.netNamespacePath());
        ASSERT_TRUE(inside.ok());
        ASSERT_TRUE(server_.start({"server", "--bind", "127.0.0.1"}));
        const auto ready = server_.waitFor("ready");
        ASSERT_TRUE(ready);
        serverPort_ = std::to_string(ready->number("port"));
        ASSERT_TRUE(peer_.start({"peer", "--server", "127.0.0.1:" + serverPort_, "--bind", "127.0.0.3", "--id",
                                 kPeerIdHex, "--pin", kPeerPinHex, "--name", "skyserial"}));
        ASSERT_TRUE(peer_.waitFor("registered"));
    }

    void TearDown() override
    {
        if (client_) {
            client_->signal(SIGTERM);
            const ProcessResult r = client_->wait(30s);
            EXPECT_FALSE(r.timedOut) << "the program did not stop\n" << sandbox_.log();
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        // The program the peer started ends with the peer; it is also ended by its id.
        if (handedPid_ > 0)
            ::kill(handedPid_, SIGTERM);
        peer_.stop();
        server_.stop();
    }

    void startClient(const std::string& manualHubs, const std::string& extra = "")
    {
        sandbox_.writeSettings("[General]\nAutoFind=0\n" + extra + "[Settings]\nManualHubs=" + manualHubs +
                               "\n[Transport]\nSkyReachHostname=127.0.0.1\nSkyReachPort=" + serverPort_ + "\n");
        client_ = sandbox_.startClient();
        ASSERT_TRUE(client_);
    }

    // Once the peer has made the path, hands its socket to skyreach_peer.
    void handOverPath(const std::string& extraArgs = "")
    {
        const auto done = peer_.waitFor("done", 30s);
        ASSERT_TRUE(done) << sandbox_.log();
        std::string cmd = "exec " + std::string(BC_BINARY_DIR) + "/tests/skyreach_peer --fd {fd} --client " +
                          done->get("peer") + " --server-name skylab --serial SKY1 --hostname skyhost " +
                          "--device 1234:0abc:5:Disk" + extraArgs;
        // The side whose mode is 0 opens the session.
        if (done->number("server_mode") == 0)
            cmd += " --initiate";
        ASSERT_TRUE(peer_.send("exec " + cmd));
        const auto handed = peer_.waitFor("handed");
        ASSERT_TRUE(handed);
        handedPid_ = static_cast<pid_t>(handed->number("pid"));
    }

    std::string awaitList(const std::string& text, std::chrono::milliseconds timeout)
    {
        std::string list;
        Sandbox::waitUntil([&] { return (list = sandbox_.control("LIST").out).find(text) != std::string::npos; },
                           timeout, 100ms);
        return list;
    }

    void expectSessionAndHello()
    {
        ASSERT_TRUE(peer_.waitFor("peer_open", 20s)) << sandbox_.log();
        ASSERT_TRUE(peer_.waitFor("peer_recv", 20s, [](const ScriptEvent& e) { return e.number("type") == 0; }))
            << "no login\n"
            << sandbox_.log();
        // MSG_CLIENT_READY follows once the hello was accepted.
        ASSERT_TRUE(peer_.waitFor("peer_recv", 20s, [](const ScriptEvent& e) { return e.number("type") == 9; }))
            << "the hello was not taken\n"
            << sandbox_.log();
        const std::string list = awaitList("skylab (skyhost:", 20s);
        EXPECT_NE(list.find("skylab (skyhost:"), std::string::npos) << list << sandbox_.log();
    }

    Sandbox sandbox_;
    RendezvousScript server_;
    RendezvousScript peer_;
    std::string serverPort_;
    std::unique_ptr<Subprocess> client_;
    pid_t handedPid_ = -1;
};

TEST_F(SkyReachE2ETest, ListedAddressBecomesAConnectedServer)
{
    startClient("127.0.0.1:1," + addressWithPin(kPeerPinHex));
    const auto reg = server_.waitFor("register", 20s, [](const ScriptEvent& e) { return e.get("id") != kPeerIdHex; });
    ASSERT_TRUE(reg) << sandbox_.log();
    EXPECT_EQ(reg->get("src").rfind("127.0.0.2:", 0), 0u);
    // The own id and pin were made and stored on the first start.
    const std::string settings = sandbox_.readFile(sandbox_.settingsPath());
    EXPECT_NE(settings.find("SkyReachId="), std::string::npos) << settings;
    EXPECT_NE(settings.find("SkyReachPin="), std::string::npos) << settings;
    handOverPath();
    expectSessionAndHello();
}

TEST_F(SkyReachE2ETest, TlsOverTheSessionWhenACaFileIsSet)
{
    const std::string dir = sandbox_.dir();
    ASSERT_TRUE(SkyReachTestPeer::makeCertificates(dir));
    startClient(addressWithPin(kPeerPinHex), "SSLCAFile=" + dir + "/ca.pem\n");
    handOverPath(" --cert " + dir + "/server.pem --key " + dir + "/server.key");
    expectSessionAndHello();
}

TEST_F(SkyReachE2ETest, WrongPinRemovesTheEntry)
{
    const std::string wrong = addressWithPin("01010101");
    startClient("127.0.0.1:1," + wrong);
    ASSERT_TRUE(sandbox_.waitForLog(peerIdText() + " is no longer a valid SkyReach address, removing...", 30s))
        << sandbox_.log();
    std::string settings;
    Sandbox::waitUntil(
        [&] { return (settings = sandbox_.readFile(sandbox_.settingsPath())).find(wrong) == std::string::npos; }, 20s,
        50ms);
    EXPECT_EQ(settings.find(wrong), std::string::npos) << settings;
    EXPECT_NE(settings.find("ManualHubs=127.0.0.1:1"), std::string::npos) << settings;
    EXPECT_EQ(sandbox_.log().find(wrong), std::string::npos) << "the log shows no pin";
}

TEST_F(SkyReachE2ETest, PeerThatNeverOpensTheSessionTimesOutAndIsTriedAgain)
{
    startClient(addressWithPin(kPeerPinHex));
    // The path is made but nobody takes the socket over: the session never opens.
    ASSERT_TRUE(peer_.waitFor("done", 30s)) << sandbox_.log();
    ASSERT_TRUE(sandbox_.waitForLog("Connection to SkyReach peer " + peerIdText() + " timed out", 30s))
        << sandbox_.log();
    const std::string log = sandbox_.log();
    EXPECT_TRUE(
        log.find("(Server Mode) Connection to SkyReach peer " + peerIdText() + " timed out") != std::string::npos ||
        log.find("(Client Mode) Connection to SkyReach peer " + peerIdText() + " timed out") != std::string::npos)
        << log;
    const auto isClient = [](const ScriptEvent& e) { return e.get("src").rfind("127.0.0.2:", 0) == 0; };
    ASSERT_TRUE(server_.waitFor("connect", 5s, isClient));
    EXPECT_TRUE(server_.waitFor("connect", 30s, isClient)) << "no new attempt\n" << sandbox_.log();
}

// The connect holds the connection while the handshake waits on the silent peer; the
// close that EXIT makes must still end it (the time it takes is a benchmark figure).
TEST_F(SkyReachE2ETest, ExitEndsWhileThePeerNeverAnswersTls)
{
    const std::string dir = sandbox_.dir();
    ASSERT_TRUE(SkyReachTestPeer::makeCertificates(dir));
    startClient(addressWithPin(kPeerPinHex), "SSLCAFile=" + dir + "/ca.pem\n");
    handOverPath(" --silent");
    ASSERT_TRUE(peer_.waitFor("peer_dropped", 30s)) << "no TLS hello reached the peer\n" << sandbox_.log();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(sandbox_.control("EXIT").out, "OK\n");
    const ProcessResult r = client_->wait(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    client_.reset();
    EXPECT_FALSE(r.timedOut) << "EXIT did not end the program\n" << sandbox_.log();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    RecordProperty("exit_ms", static_cast<int>(took.count()));
}

} // namespace
