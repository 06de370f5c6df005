// The rendezvous engine over UDP on loopback against the independent test rendezvous
// server and test peer (tests/support/rendezvous_fixture.py): registration,
// keep-alives, the connect request, punches to both endpoints, the server-mode choice
// in every order of replies, and the punched socket carrying data afterwards.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "RendezvousHarness.h"
#include "RendezvousServerFixture.h"
#include "support/RendezvousScript.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPeerIdHex = "00112233445566778899aabbccddeeff";
constexpr const char* kPeerPinHex = "01020304";

// Sends a datagram over the punched socket and waits for the peer's echo of it.
bool echoOverPath(const RendezvousPath& path, const std::string& text)
{
    const socklen_t len = sizeof(sockaddr_in);
    if (sendto(path.socket, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&path.peerAddress), len) !=
        static_cast<ssize_t>(text.size()))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{path.socket, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[200];
        const ssize_t n = recv(path.socket, buf, sizeof buf, MSG_DONTWAIT);
        // Late rendezvous messages may still come; the echo is what counts.
        if (n == static_cast<ssize_t>(text.size()) && std::memcmp(buf, text.data(), text.size()) == 0)
            return true;
    }
    return false;
}

class RendezvousSessionTest : public RendezvousServerFixture {
protected:
    // Starts a test peer that registers with the server; returns its "registered" event.
    std::optional<ScriptEvent> startPeer(RendezvousScript& peer, const std::string& behaviour,
                                         std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"peer",        "--server",  "127.0.0.2:" + std::to_string(port),
                                         "--bind",      "127.0.0.5", "--id",
                                         kPeerIdHex,    "--pin",     kPeerPinHex,
                                         "--behaviour", behaviour};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!peer.start(args))
            return std::nullopt;
        return peer.waitFor("registered");
    }

    void aimAtPeer(RendezvousHarness& h, const std::string& pinHex = kPeerPinHex)
    {
        h.connectOnRegister = true;
        h.peerId = bytesFromHex<16>(kPeerIdHex);
        h.peerPin = bytesFromHex<4>(pinHex);
    }
};

} // namespace

TEST_F(RendezvousSessionTest, RegistersWithItsIdPinModeAndLocalEndpoint)
{
    RendezvousHarness h(port);
    h.startSession();
    const auto reg = server.waitFor("register");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->get("id"), h.ownIdHex());
    EXPECT_EQ(reg->get("pin"), "0a0b0c0d");
    EXPECT_EQ(reg->number("mode"), 0);
    EXPECT_EQ(reg->get("reserved"), "00000000");
    EXPECT_EQ(reg->get("local"), reg->get("src")); // the socket's own address and port
    EXPECT_EQ(reg->get("src").rfind("127.0.0.3:", 0), 0u);
    ASSERT_TRUE(h.waitUntil([&] { return h.registeredCount == 1 && h.results.size() == 1; }));
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        EXPECT_EQ(hexOf(h.results[0].first), "a1b2c3d4");
        EXPECT_EQ(h.results[0].second, 1);
    }
    h.stop();
    // The reserved value of the answer is kept in the session.
    EXPECT_EQ(hexOf(h.session.reserved), "a1b2c3d4");
    EXPECT_EQ(h.session.socket, -1);
}

TEST_F(RendezvousSessionTest, AnsweredKeepalivesKeepTheRegistration)
{
    RendezvousHarness h(port);
    // Each answer must come within half an interval of its keep-alive; the
    // interval leaves a busy machine's test server a second for that.
    h.session.timings.keepaliveInterval = 2s;
    h.startSession();
    const auto reg = server.waitFor("register");
    ASSERT_TRUE(reg);
    // Three keep-alives are well past 1.5 intervals: only the answers keep it alive.
    for (int i = 0; i < 3; ++i) {
        const auto k = server.waitFor("keepalive");
        ASSERT_TRUE(k) << i;
        EXPECT_EQ(k->get("id"), h.ownIdHex());
    }
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.endedCount, 0);
    EXPECT_EQ(server.seen("register").size(), 1u);
}

TEST_F(RendezvousSessionTest, UnansweredKeepalivesEndTheSessionWhichRegistersAgain)
{
    configure("keepalive_ack=0");
    RendezvousHarness h(port);
    h.stopWhenEnded = false;
    h.session.timings.keepaliveInterval = 100ms;
    h.startSession();
    const auto first = server.waitFor("register");
    ASSERT_TRUE(first);
    ASSERT_TRUE(server.waitFor("keepalive"));
    ASSERT_TRUE(h.waitLog("stopped answering"));
    ASSERT_TRUE(h.waitUntil([&] { return h.endedCount >= 1; }));
    // A new registration from a new socket.
    const auto second = server.waitFor("register");
    ASSERT_TRUE(second);
    EXPECT_NE(second->get("src"), first->get("src"));
    EXPECT_EQ(second->get("id"), h.ownIdHex());
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_FALSE(h.path);
}

TEST_F(RendezvousSessionTest, RefusalMovesToTheNextLocalAddressWithTheSameKeyPair)
{
    configure("refuse=127.0.0.3");
    RendezvousHarness h(port);
    h.locals = {ipv4("127.0.0.3"), ipv4("127.0.0.4")};
    h.startSession();
    const auto refused = server.waitFor("register", 15s, [](const ScriptEvent& e) { return e.number("result") == 0; });
    const auto accepted = server.waitFor("register", 15s, [](const ScriptEvent& e) { return e.number("result") == 1; });
    ASSERT_TRUE(refused);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(refused->get("src").rfind("127.0.0.3:", 0), 0u);
    EXPECT_EQ(accepted->get("src").rfind("127.0.0.4:", 0), 0u);
    const auto offers = server.seen("offer");
    ASSERT_GE(offers.size(), 2u);
    EXPECT_EQ(offers[0].get("public"), offers[1].get("public"));
    ASSERT_TRUE(h.waitUntil([&] { return h.results.size() == 2 && h.registeredCount == 1; }));
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.results[0].second, 0);
    EXPECT_EQ(h.results[1].second, 1);
}

TEST_F(RendezvousSessionTest, AtMostEightLocalAddressesAndNever127001)
{
    configure("refuse=all");
    RendezvousHarness h(port);
    h.locals = {ipv4("127.0.0.1")};
    for (int i = 10; i <= 18; ++i)
        h.locals.push_back(ipv4(("127.0.0." + std::to_string(i)).c_str()));
    h.startSession();
    ASSERT_TRUE(server.waitFor("register", 30s,
                               [](const ScriptEvent& e) { return e.get("src").rfind("127.0.0.17:", 0) == 0; }));
    // The next round begins with the first address again, after the retry delay.
    ASSERT_TRUE(
        server.waitFor("offer", 30s, [](const ScriptEvent& e) { return e.get("src").rfind("127.0.0.10:", 0) == 0; }));
    ASSERT_TRUE(
        server.waitFor("offer", 30s, [](const ScriptEvent& e) { return e.get("src").rfind("127.0.0.10:", 0) == 0; }));
    for (const ScriptEvent& e : server.seen("offer")) {
        EXPECT_NE(e.get("src").rfind("127.0.0.18:", 0), 0u);
        EXPECT_NE(e.get("src").rfind("127.0.0.1:", 0), 0u);
    }
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.registeredCount, 0);
}

TEST_F(RendezvousSessionTest, NoLocalAddressMeansNoRegistrationAndATryLater)
{
    RendezvousHarness h(port);
    h.locals = {ipv4("127.0.0.1")};
    h.startSession();
    ASSERT_TRUE(h.waitUntil([&] { return h.localListCalls >= 2; }));
    h.stop();
    EXPECT_TRUE(server.seen("offer").empty());
    EXPECT_EQ(h.registeredCount, 0);
}

TEST_F(RendezvousSessionTest, WrongPinIsReported)
{
    RendezvousScript peer;
    ASSERT_TRUE(startPeer(peer, "silent"));
    RendezvousHarness h(port);
    aimAtPeer(h, "deadbeef");
    h.startAttempt();
    ASSERT_TRUE(h.waitUntil([&] { return !h.wrongPins.empty(); }));
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(hexOf(h.wrongPins[0].first), kPeerIdHex);
    EXPECT_EQ(hexOf(h.wrongPins[0].second), "deadbeef");
}

TEST_F(RendezvousSessionTest, PunchesReachBothEndpointsOfThePeer)
{
    RendezvousScript peer;
    const auto registered = startPeer(peer, "reply-only", {"--report-local", "extra"});
    ASSERT_TRUE(registered);
    RendezvousHarness h(port);
    aimAtPeer(h);
    h.startAttempt();
    const auto atExtra =
        peer.waitFor("rx", 15s, [](const ScriptEvent& e) { return e.get("sock") == "extra" && e.number("type") == 8; });
    const auto atMain =
        peer.waitFor("rx", 15s, [](const ScriptEvent& e) { return e.get("sock") == "main" && e.number("type") == 8; });
    ASSERT_TRUE(atExtra);
    ASSERT_TRUE(atMain);
    EXPECT_EQ(atExtra->get("src"), atMain->get("src")); // one socket for everything
    ASSERT_TRUE(h.waitUntil([&] { return h.path.has_value(); }));
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(portOf(h.path->peerAddress), registered->number("port"));
}

struct ModeCase {
    const char* behaviour;
    int clientMode; // -1: either, as long as the peer has the other
    // The peer's name comes from its punch; a punch reply carries the name of the punch
    // it answers, so when we confirm a reply it is our own name coming back.
    const char* peerName; // null: either
};

class RendezvousPathTest : public RendezvousSessionTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RendezvousPathTest, PathIsMadeWithOppositeModesAndCarriesData)
{
    const ModeCase c = GetParam();
    RendezvousScript peer;
    const auto registered = startPeer(peer, c.behaviour);
    ASSERT_TRUE(registered);
    RendezvousHarness h(port);
    aimAtPeer(h);
    h.startAttempt();
    const auto reg = server.waitFor("register", 15s, [&](const ScriptEvent& e) { return e.get("id") == h.ownIdHex(); });
    ASSERT_TRUE(reg);
    ASSERT_TRUE(h.waitUntil([&] { return h.path.has_value(); }));
    const auto peerDone = peer.waitFor("done");
    ASSERT_TRUE(peerDone);
    ASSERT_TRUE(h.joinWithin(15s));
    EXPECT_TRUE(h.attemptDone);

    const RendezvousPath& path = *h.path;
    if (c.clientMode >= 0) {
        EXPECT_EQ(path.serverMode, c.clientMode);
    }
    EXPECT_EQ(path.serverMode + peerDone->number("server_mode"), 1) << "both sides took the same role";
    EXPECT_EQ(portOf(path.peerAddress), registered->number("port"));
    EXPECT_EQ(rendezvousAddressText(path.localAddress), reg->get("src"));
    EXPECT_EQ(hexOf(path.peerId), kPeerIdHex);
    if (c.peerName) {
        EXPECT_EQ(path.peerName, c.peerName);
    }
    EXPECT_EQ(hexOf(path.ownKey), reg->get("key"));         // what the server agreed with us
    EXPECT_EQ(hexOf(path.peerKey), registered->get("key")); // the peer's own key
    EXPECT_EQ(peerDone->get("client_key"), reg->get("key"));
    EXPECT_EQ(peerDone->get("peer"), reg->get("src"));
    // The socket is ours now and still open: it carries the session.
    EXPECT_TRUE(echoOverPath(path, "after the punch"));
    EXPECT_EQ(h.endedCount, 1);
}

INSTANTIATE_TEST_SUITE_P(Orders, RendezvousPathTest,
                         ::testing::Values(ModeCase{"reply-only", 0, "client"}, // the peer's reply first: we confirm
                                           ModeCase{"confirm", 1, "server"},    // the peer confirms our reply
                                           ModeCase{"cross", 1, "server"},      // both replied, one after the other
                                           ModeCase{"cross-fast", 1, "server"}, // both replied, back to back
                                           ModeCase{"auto", -1, nullptr}),      // whatever the timing gives
                         [](const ::testing::TestParamInfo<ModeCase>& i) {
                             std::string n = i.param.behaviour;
                             for (char& ch : n) {
                                 if (ch == '-')
                                     ch = '_';
                             }
                             return n;
                         });

TEST_F(RendezvousSessionTest, CrossingIsDecidedTheSameWayEveryTime)
{
    for (int round = 0; round < 5; ++round) {
        RendezvousScript peer;
        ASSERT_TRUE(startPeer(peer, "cross-fast"));
        RendezvousHarness h(port);
        aimAtPeer(h);
        h.startAttempt();
        ASSERT_TRUE(h.waitUntil([&] { return h.path.has_value(); })) << round;
        const auto peerDone = peer.waitFor("done");
        ASSERT_TRUE(peerDone) << round;
        EXPECT_EQ(h.path->serverMode, 1) << round;
        EXPECT_EQ(peerDone->number("server_mode"), 0) << round;
        ASSERT_TRUE(h.joinWithin(15s));
    }
}

TEST_F(RendezvousSessionTest, SilentPeerEndsTheAttemptAtItsTimeOut)
{
    RendezvousScript peer;
    ASSERT_TRUE(startPeer(peer, "silent"));
    RendezvousHarness h(port);
    aimAtPeer(h);
    h.session.timings.attemptTimeout = 3000ms;
    h.startAttempt();
    ASSERT_TRUE(peer.waitFor("rx", 15s, [](const ScriptEvent& e) { return e.number("type") == 8; }));
    ASSERT_TRUE(h.joinWithin(15s));
    EXPECT_FALSE(h.attemptDone);
    EXPECT_FALSE(h.path);
    EXPECT_EQ(h.endedCount, 1);
    EXPECT_TRUE(h.session.stopRequested);
}

TEST_F(RendezvousSessionTest, OwnerStopEndsTheAttempt)
{
    RendezvousScript peer;
    ASSERT_TRUE(startPeer(peer, "silent"));
    RendezvousHarness h(port);
    aimAtPeer(h);
    h.session.timings.attemptTimeout = 600s;
    h.startAttempt();
    ASSERT_TRUE(h.waitUntil([&] { return h.registeredCount == 1; }));
    h.ownerStop = true;
    ASSERT_TRUE(h.joinWithin(15s));
    EXPECT_FALSE(h.attemptDone);
    EXPECT_EQ(h.endedCount, 1);
}

TEST_F(RendezvousSessionTest, PeerSocketCanBeHandedToAnotherProgram)
{
    RendezvousScript peer;
    ASSERT_TRUE(startPeer(peer, "auto"));
    RendezvousHarness h(port);
    aimAtPeer(h);
    h.startAttempt();
    ASSERT_TRUE(h.waitUntil([&] { return h.path.has_value(); }));
    ASSERT_TRUE(peer.waitFor("done"));
    // A program that takes over the peer's socket and echoes one datagram that is not a
    // rendezvous message. (One command line: the newlines are Python escapes.)
    ASSERT_TRUE(peer.send("exec /usr/bin/python3 -c \"exec('import socket,sys\\n"
                          "s=socket.socket(fileno=int(sys.argv[1]))\\n"
                          "while True:\\n"
                          "  d,a=s.recvfrom(100)\\n"
                          "  if len(d)!=90: s.sendto(d,a); break')\" {fd}"));
    ASSERT_TRUE(peer.waitFor("handed"));
    EXPECT_TRUE(echoOverPath(*h.path, "taken over"));
    ASSERT_TRUE(h.joinWithin(15s));
}
