// Hostile and odd input to the rendezvous engine over UDP on loopback: datagrams of
// other lengths, other types, garbage, server messages from another port, bad public
// values, answers from the wrong source during registration, forged punch exchanges.
// Nothing may crash or hang, and the session goes on where it should.

#include <gtest/gtest.h>

#include "RendezvousHarness.h"
#include "RendezvousServerFixture.h"
#include "support/RendezvousScript.h"

namespace {

using namespace std::chrono_literals;

// The sender key expected in the script's forged messages when a command names none; 32 bytes as
// hex.
constexpr const char* kForgeKeyHex = "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f";

class RendezvousHostileTest : public RendezvousServerFixture {
protected:
    // Starts a plain session and waits until the server has registered it.
    void registered(RendezvousHarness& h)
    {
        h.startSession();
        ASSERT_TRUE(server.waitFor("register"));
        ASSERT_TRUE(h.waitUntil([&] { return h.registeredCount == 1; }));
    }

    // Waits for the script's acknowledgement, so injections leave one after another. Without
    // from=alt the datagram comes from the server's main port.
    void inject(const RendezvousHarness& h, const std::string& what)
    {
        ASSERT_TRUE(server.send("inject to=" + h.ownIdHex() + " " + what));
        ASSERT_TRUE(server.waitFor("injected"));
    }

    std::string serverText() const { return "127.0.0.2:" + std::to_string(port); }
    std::string altText() const { return "127.0.0.2:" + std::to_string(altPort); }
};

} // namespace

TEST_F(RendezvousHostileTest, OtherLengthsAndTypesAreDroppedAndTheSessionGoesOn)
{
    RendezvousHarness h(port);
    registered(h);
    // Two hex digits make one byte, so the text has 2 * length characters. Length 0 is a real,
    // empty UDP datagram and must not be taken for the end of the stream. For 9000 the log must
    // give the full length, not that of a shortened read.
    for (int length : {91, 100, 89, 1, 0, 9000}) {
        inject(h, "raw=" + std::string(static_cast<std::size_t>(2 * length), 'a'));
        EXPECT_TRUE(h.waitLog("Dropped a " + std::to_string(length) + "-byte rendezvous datagram from " + serverText()))
            << length;
    }
    // Skips 7 to 12, the types the engine knows.
    for (int type : {0, 1, 2, 3, 4, 5, 6, 13, 200, 255}) {
        inject(h, "type=" + std::to_string(type));
        EXPECT_TRUE(h.waitLog("Ignored a rendezvous message of type " + std::to_string(type) + " from " + serverText()))
            << type;
    }
    // Still registered: it answers a connect request's outcome.
    inject(h, "type=12 peer=dddddddddddddddddddddddddddddddd pin=01020304");
    ASSERT_TRUE(h.waitUntil([&] { return h.wrongPins.size() == 1; }));
    // The session is still running here, so the recorded fields need the lock.
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(hexOf(h.wrongPins[0].second), "01020304");
    EXPECT_EQ(h.endedCount, 0);
}

TEST_F(RendezvousHostileTest, GarbageNeverCrashesOrHangs)
{
    RendezvousHarness h(port);
    registered(h);
    // Odd rounds send 90 bytes, the only length that passes the length check, so their content
    // gets as far as decryption. Even rounds vary the length: i = 10 gives 370 % 300 = 70. Rounds
    // not divisible by 3 come from the alternative port.
    for (int i = 0; i < 40; ++i)
        inject(h, std::string("random=") + (i % 2 ? "90" : std::to_string(i * 37 % 300)) + (i % 3 ? " from=alt" : ""));
    // Joins the thread, so a hang would show here. The socket being -1 afterwards means that the
    // session also closed it on its way out.
    h.stop();
    EXPECT_EQ(h.session.socket, -1);
}

TEST_F(RendezvousHostileTest, ServerMessagesFromAnotherPortAreDropped)
{
    RendezvousHarness h(port);
    registered(h);
    // Both endpoints name the same observer socket. Had this forged message been acted on, its
    // punches would arrive there too and the count of two at the end would be too high.
    inject(h, "from=alt type=7 first=observer second=observer");
    ASSERT_TRUE(h.waitLog("Dropped RDV_PEER_ENDPOINTS from " + altText() + ": not the rendezvous server"));
    inject(h, "from=alt type=12");
    ASSERT_TRUE(h.waitLog("Dropped RDV_WRONG_PIN from " + altText()));
    inject(h, "from=alt type=10");
    ASSERT_TRUE(h.waitLog("Dropped RDV_KEEPALIVE_ACK from " + altText()));

    // The same endpoints from the server itself are punched, twice.
    inject(h, "type=7 first=observer second=observer");
    // One wait for each of the two punches.
    ASSERT_TRUE(server.waitFor("answer", 15s, [](const ScriptEvent& e) { return e.get("sock") == "observer"; }));
    ASSERT_TRUE(server.waitFor("answer", 15s, [](const ScriptEvent& e) { return e.get("sock") == "observer"; }));
    for (const ScriptEvent& e : server.seen("answer")) {
        EXPECT_EQ(e.number("type"), 8);
        EXPECT_EQ(e.get("id"), h.ownIdHex());
        EXPECT_EQ(e.get("name"), "636c69656e74"); // "client"
    }
    EXPECT_EQ(server.seen("answer").size(), 2u);
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_TRUE(h.wrongPins.empty());
}

TEST_F(RendezvousHostileTest, UnsendablePeerEndpointDoesNotEndTheSession)
{
    RendezvousHarness h(port);
    registered(h);
    // Port 0 cannot be sent to. The second endpoint is punched first, so the failure comes before
    // the good one, and the punch that still reaches the observer shows that sending went on after
    // the error.
    inject(h, "type=7 first=observer second=127.0.0.9:0");
    ASSERT_TRUE(h.waitLog("Sending RDV_PUNCH to 127.0.0.9:0 failed"));
    ASSERT_TRUE(server.waitFor("answer", 15s, [](const ScriptEvent& e) { return e.get("sock") == "observer"; }));
    EXPECT_FALSE(h.session.failed);
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.endedCount, 0);
}

TEST_F(RendezvousHostileTest, ForgedPunchIsAnsweredOnceAndConfirmedIntoAPath)
{
    RendezvousHarness h(port);
    h.startSession();
    const auto reg = server.waitFor("register");
    ASSERT_TRUE(reg);
    ASSERT_TRUE(h.waitUntil([&] { return h.registeredCount == 1; }));
    const std::string fullName(74, '1'); // 37 bytes of 0x11, no zero byte
    // The alternative port plays the peer from here on; no connect request was made, so the punch
    // comes unasked.
    inject(h, "from=alt type=8 name_hex=" + fullName);
    const auto answer = server.waitFor("answer", 15s, [](const ScriptEvent& e) { return e.number("type") == 9; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get("sock"), "alt");
    EXPECT_EQ(answer->get("name"), fullName); // copied byte for byte
    // The reply gives the peer the same key and token that the session registered with the server.
    EXPECT_EQ(answer->get("key"), reg->get("key"));
    EXPECT_EQ(answer->get("token"), reg->get("token"));

    // A second punch, now from the main port, must not displace the peer on the alternative port.
    inject(h, "type=8 name=second");
    ASSERT_TRUE(h.waitLog("Ignored a further punch from " + serverText()));
    // Confirms the reply we sent to the same port, which completes the path with server mode 1.
    inject(h, "from=alt type=11");
    ASSERT_TRUE(h.waitUntil([&] { return h.path.has_value(); }));
    // After the join the path can be read without the lock.
    h.stop();
    EXPECT_EQ(h.path->serverMode, 1);
    EXPECT_EQ(portOf(h.path->peerAddress), altPort);
    EXPECT_EQ(h.path->peerName, std::string(37, '\x11'));
    EXPECT_EQ(hexOf(h.path->peerKey), kForgeKeyHex);
    // The forged sender id is 16 bytes of 0xee, which gives 32 hex digits.
    EXPECT_EQ(hexOf(h.path->peerId), std::string(32, 'e'));
    EXPECT_EQ(hexOf(h.path->ownKey), reg->get("key"));
}

TEST_F(RendezvousHostileTest, RepeatedPunchReplyIsConfirmedOnceWithModeZero)
{
    RendezvousHarness h(port);
    registered(h);
    // No punch came before, so the first copy is a reply that we confirm ourselves, which gives
    // mode 0. The two further copies must not cause more confirmations.
    inject(h, "from=alt type=9 repeat=3");
    ASSERT_TRUE(h.waitUntil([&] { return h.path.has_value(); }));
    // The path can be reported before the confirmation reaches the server, so wait for it before
    // stopping and counting.
    ASSERT_TRUE(server.waitFor("answer", 15s, [](const ScriptEvent& e) { return e.number("type") == 11; }));
    h.stop();
    EXPECT_EQ(h.path->serverMode, 0);
    EXPECT_EQ(portOf(h.path->peerAddress), altPort);
    std::size_t confirmations = 0;
    for (const ScriptEvent& e : server.seen("answer"))
        confirmations += e.number("type") == 11;
    EXPECT_EQ(confirmations, 1u);
}

class RendezvousBadPublicValue : public RendezvousHostileTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RendezvousBadPublicValue, IsRefusedAndNothingIsRegistered)
{
    // Has to be in force before the session starts, because the public value comes with the
    // server's first answer.
    configure(std::string("public=") + GetParam());
    RendezvousHarness h(port);
    h.startSession();
    ASSERT_TRUE(h.waitLog("Refused the public value of the rendezvous server at " + serverText()));
    // It tries again later, and never registers with that value.
    ASSERT_TRUE(server.waitFor("offer"));
    // A second offer proves that a whole round went by after the refusal, so the empty list of
    // registrations is not just a matter of looking too early.
    ASSERT_TRUE(server.waitFor("offer"));
    EXPECT_TRUE(server.seen("register").empty());
    std::lock_guard<std::mutex> lock(h.mutex);
    EXPECT_EQ(h.registeredCount, 0);
    EXPECT_TRUE(h.results.empty());
}

// Each value is 32 bytes as hex and runs as a test of its own, with a freshly started server.
INSTANTIATE_TEST_SUITE_P(Values, RendezvousBadPublicValue,
                         ::testing::Values("0000000000000000000000000000000000000000000000000000000000000000",
                                           "0000000000000000000000000000000000000000000000000000000000000001",
                                           "00b8495f16056286fdb1329ceb8d09da6ac49ff1fae35616aeb8413b7c7aebe0"));

TEST_F(RendezvousHostileTest, KeyReplyOfAnotherLengthIsDropped)
{
    // Both rounds share one server and its event record, so the last check covers the
    // registrations of the earlier round as well.
    for (const char* length : {"91", "89"}) {
        configure(std::string("reply_len=") + length);
        RendezvousHarness h(port);
        h.startSession();
        ASSERT_TRUE(h.waitLog(std::string("Dropped a ") + length + "-byte rendezvous datagram from " + serverText()));
        ASSERT_TRUE(server.waitFor("offer"));
        ASSERT_TRUE(server.waitFor("offer"));
        // Joined first, so the count can be read without the lock.
        h.stop();
        EXPECT_EQ(h.registeredCount, 0) << length;
        EXPECT_TRUE(server.seen("register").empty()) << length;
    }
}

TEST_F(RendezvousHostileTest, KeyReplyFromAnotherPortBecomesTheServerAddress)
{
    configure("key_reply_from=alt");
    RendezvousHarness h(port);
    // Long enough that a loaded machine cannot make an answered keep-alive look overdue:
    // the margin is half the interval.
    h.session.timings.keepaliveInterval = 2s;
    h.startSession();
    const auto reg = server.waitFor("register");
    ASSERT_TRUE(reg);
    // The registration already goes to the port the key reply came from, not to the configured
    // one.
    EXPECT_EQ(reg->get("sock"), "alt");
    ASSERT_TRUE(h.waitUntil([&] { return h.registeredCount == 1; }));
    // Keep-alives go there as well, and its answers count: the third is only sent once
    // the check after the second has passed.
    ASSERT_TRUE(server.waitFor("keepalive"));
    ASSERT_TRUE(server.waitFor("keepalive"));
    ASSERT_TRUE(server.waitFor("keepalive"));
    h.stop();
    // The one end counted here is the one stop() causes. The missing log line rules out an end
    // through overdue answers, which would come at 1.5 * 2 s = 3 s without one.
    EXPECT_EQ(h.endedCount, 1);
    EXPECT_FALSE(h.hasLog("stopped answering"));
}

TEST_F(RendezvousHostileTest, RegistrationAnswerFromAnotherPortIsDropped)
{
    // Here the key reply still comes from the main port and fixes the server's address, so an
    // answer from the other port no longer counts.
    configure("ack_from=alt");
    RendezvousHarness h(port);
    h.startSession();
    ASSERT_TRUE(h.waitLog("Dropped a rendezvous datagram from " + altText() + ": not the rendezvous server"));
    ASSERT_TRUE(server.waitFor("register"));
    ASSERT_TRUE(server.waitFor("register")); // tried again later
    h.stop();
    EXPECT_EQ(h.registeredCount, 0);
    // The answer is dropped before its result is looked at, so not even a refusal is reported.
    EXPECT_TRUE(h.results.empty());
}

TEST(RendezvousOddSettings, OverlongServerTextsAreRefused)
{
    // No server is started: the texts are refused before one would be needed, so the port number
    // does not matter.
    RendezvousHarness h(9);
    h.session.serverHost = std::string(255, 'h');
    h.startSession();
    ASSERT_TRUE(h.waitLog("The rendezvous server host or port text is too long"));
    h.stop();
    // A new harness with the normal host, so only the port text can be the reason for the refusal.
    RendezvousHarness p(9);
    p.session.serverPort = "123456789";
    p.startSession();
    ASSERT_TRUE(p.waitLog("The rendezvous server host or port text is too long"));
    p.stop();
    // The refusal comes before the session asks for local addresses.
    EXPECT_EQ(p.localListCalls, 0);
}
