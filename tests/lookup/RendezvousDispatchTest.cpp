// The receive thread's handling of single datagrams, without sockets or threads: what
// each message type queues and records, the server-mode choice in every order of
// punches and replies, and hostile datagrams.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lookup/RendezvousCipher.h"
#include "lookup/RendezvousSession.h"

namespace {

// Takes the port in host order and stores it in network order, as sockaddr_in needs. The storage
// starts zeroed, so the bytes an IPv4 address does not use are the same in every result.
sockaddr_storage address(const char* ip, std::uint16_t port)
{
    sockaddr_storage s{};
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    return s;
}

template <std::size_t N> std::array<std::uint8_t, N> filled(std::uint8_t v)
{
    std::array<std::uint8_t, N> a{};
    a.fill(v);
    return a;
}

using Queued = std::unique_ptr<QueuedRendezvousMessage>;

// Stands in for the socket and both engine threads: deliver() plays the receive side by calling
// the handler directly, and drain() plays the send side by emptying the queue. Each test gets a
// fresh session. peerKey differs from the session's own key, so a test can tell under which of the
// two a queued message is meant to go out.
class RendezvousDispatch : public ::testing::Test {
protected:
    RendezvousSession s;
    std::vector<std::string> logs;
    std::vector<std::pair<SkyReachId, SkyReachPin>> wrongPins;
    const sockaddr_storage server = address("127.0.0.2", 4000);
    const sockaddr_storage peer = address("127.0.0.5", 5000);
    const sockaddr_storage stranger = address("127.0.0.9", 6000);
    const RendezvousKey peerKey = filled<32>(0x22);

    void SetUp() override
    {
        // The queue has to exist before the first deliver(), since drain() and the handler's
        // answers both go through it.
        s.queue = createMessageQueue();
        s.ownKey = filled<32>(0x11);
        s.ownId = filled<16>(0x0d);
        s.sessionToken = 0x11223344;
        s.serverAddress = server;
        // The callbacks capture nothing and find the fixture only through this pointer, so it must
        // be set before a datagram is handled.
        s.userData = this;
        s.callbacks.log = [](const char* text, void* p) {
            static_cast<RendezvousDispatch*>(p)->logs.emplace_back(text);
        };
        s.callbacks.wrongPin = [](const SkyReachId& id, const SkyReachPin& pin, void* p) {
            static_cast<RendezvousDispatch*>(p)->wrongPins.emplace_back(id, pin);
        };
        s.callbacks.name = [](void*) { return "client"; };
    }

    // Encrypts under the session's own key, whether the message plays the server or a peer,
    // because that is the key the session reads incoming datagrams with. The source is passed
    // separately, so a test can pair a valid message with a wrong sender. A failed assertion here
    // leaves only this helper; the test itself goes on.
    void deliver(const RendezvousBytes& plain, const sockaddr_storage& from)
    {
        RendezvousBytes cipher{};
        ASSERT_TRUE(encryptRendezvousMessage(s.ownKey, plain, cipher));
        handleRendezvousDatagram(s, cipher.data(), cipher.size(), from);
    }

    RendezvousBytes punch(const char* name, std::uint8_t idByte = 0x50)
    {
        RendezvousPunch m;
        // Differs from the session's own token 0x11223344, so an answer that copied the punch's
        // token instead of sending ours would fail the checks.
        m.token = 0x99;
        m.senderId = filled<16>(idByte);
        m.senderKey = peerKey;
        m.name = makeRendezvousName(name);
        return encodeRendezvous(m);
    }

    // The default name is our own, since a reply brings back the name of the punch it answers.
    RendezvousBytes reply(const char* name = "client")
    {
        RendezvousPunchReply m;
        m.token = 0x99;
        m.senderId = filled<16>(0x50);
        m.name = makeRendezvousName(name);
        m.senderKey = peerKey;
        return encodeRendezvous(m);
    }

    RendezvousBytes confirm()
    {
        RendezvousPunchConfirm m;
        m.token = 0x99;
        return encodeRendezvous(m);
    }

    // Everything queued so far; end entries as null.
    std::vector<Queued> drain()
    {
        std::vector<Queued> out;
        // Asks for the size first, so take() is not called on an empty queue. Entries come out in
        // the order in which the send thread would get them.
        while (s.queue->size() > 0)
            out.push_back(s.queue->take());
        return out;
    }

    bool logged(const std::string& part) const
    {
        for (const std::string& l : logs) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
};

} // namespace

TEST_F(RendezvousDispatch, PeerEndpointsQueueTwoPunchesSecondEndpointFirst)
{
    RendezvousPeerEndpoints m;
    m.peerKey = peerKey;
    m.first = {0x7f000005, 5000};
    m.second = {0x0a000005, 5001};
    deliver(encodeRendezvous(m), server);
    const auto q = drain();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_TRUE(sameRendezvousAddress(q[0]->destination, address("10.0.0.5", 5001)));
    EXPECT_TRUE(sameRendezvousAddress(q[1]->destination, address("127.0.0.5", 5000)));
    for (const Queued& e : q) {
        // The punch goes out under the peer's key but carries our own id, key and token, which the
        // peer needs to answer us.
        EXPECT_EQ(e->key, peerKey);
        RendezvousPunch p;
        ASSERT_TRUE(decodeRendezvous(e->plain, p));
        EXPECT_EQ(p.token, s.sessionToken);
        EXPECT_EQ(p.senderId, s.ownId);
        EXPECT_EQ(p.senderKey, s.ownKey);
        EXPECT_EQ(rendezvousNameText(p.name), "client");
    }
}

TEST_F(RendezvousDispatch, ServerMessagesFromAnotherSourceAreDropped)
{
    RendezvousPeerEndpoints endpoints;
    endpoints.peerKey = peerKey;
    endpoints.first = {0x7f000005, 5000};
    RendezvousWrongPin wrong;
    wrong.peerId = filled<16>(3);
    RendezvousBytes ack{};
    // The type byte alone makes this message; the other bytes stay zero.
    ack[0] = RDV_KEEPALIVE_ACK;
    // A marker value. It must still be 5 after the dropped answers, while an accepted one replaces
    // it with a larger time.
    s.lastAnswerMs = 5;
    // Same address, other port; and another address.
    for (const sockaddr_storage& from : {address("127.0.0.2", 4001), stranger}) {
        deliver(encodeRendezvous(endpoints), from);
        deliver(encodeRendezvous(wrong), from);
        deliver(ack, from);
    }
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(wrongPins.empty());
    EXPECT_EQ(s.lastAnswerMs, 5);
    EXPECT_TRUE(logged("Dropped RDV_PEER_ENDPOINTS from 127.0.0.2:4001: not the rendezvous server"));

    // The same messages from the true server address take effect, which shows that the source
    // alone caused the drops above.
    deliver(encodeRendezvous(wrong), server);
    ASSERT_EQ(wrongPins.size(), 1u);
    EXPECT_EQ(wrongPins[0].first, wrong.peerId);
    deliver(ack, server);
    EXPECT_GT(s.lastAnswerMs, 5);
}

TEST_F(RendezvousDispatch, PunchIsAnsweredOnceAndTheFirstPeerStays)
{
    // The name is the last field of the 90-byte message: it starts at offset 53 and 53 + 37 = 90.
    // Overwriting all of it leaves no terminating zero, so code that looks for one would run past
    // the field.
    RendezvousBytes first = punch("server-one", 0x50);
    // A name field that fills all 37 bytes is copied whole.
    std::memset(&first[53], 'A', 37);
    deliver(first, peer);
    // Another id from another address: neither may replace the peer recorded from the first punch,
    // and no second reply may be queued.
    deliver(punch("server-two", 0x60), stranger);
    auto q = drain();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(sameRendezvousAddress(q[0]->destination, peer));
    EXPECT_EQ(q[0]->key, peerKey);
    RendezvousPunchReply r;
    ASSERT_TRUE(decodeRendezvous(q[0]->plain, r));
    EXPECT_EQ(r.token, s.sessionToken);
    EXPECT_EQ(r.senderId, s.ownId);
    EXPECT_EQ(r.senderKey, s.ownKey);
    EXPECT_EQ(0, std::memcmp(r.name.data(), &first[53], 37));
    EXPECT_TRUE(s.punchAnswered);
    EXPECT_TRUE(sameRendezvousAddress(s.peerAddress, peer));
    EXPECT_EQ(s.peerId, filled<16>(0x50));
    EXPECT_EQ(s.peerKey, peerKey);
    EXPECT_EQ(rendezvousNameText(s.peerName), std::string(37, 'A'));
    // Answering a punch does not settle the path; that takes a confirmation or a reply from the
    // peer.
    EXPECT_FALSE(s.peerConfirmed);
    EXPECT_TRUE(logged("Ignored a further punch from 127.0.0.9:6000"));
}

TEST_F(RendezvousDispatch, ReplyBeforeOurOwnIsConfirmedAndGivesModeZero)
{
    deliver(reply("peer-name"), peer);
    auto q = drain();
    // The confirmation stands alone in the queue. No end entry follows it, unlike in the crossing
    // case, where nothing is left to confirm.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->plain[0], RDV_PUNCH_CONFIRM);
    EXPECT_TRUE(sameRendezvousAddress(q[0]->destination, peer));
    EXPECT_EQ(q[0]->key, peerKey);
    EXPECT_TRUE(s.peerConfirmed);
    EXPECT_EQ(s.serverMode, 0);
    EXPECT_EQ(rendezvousNameText(s.peerName), "peer-name");
    EXPECT_EQ(s.peerKey, peerKey);
    // A punch after that is not answered any more.
    deliver(punch("late"), peer);
    EXPECT_TRUE(drain().empty());
}

// UDP can deliver a reply twice. The second one must neither queue another confirmation nor be
// taken for a crossing reply, which could change the mode.
TEST_F(RendezvousDispatch, SecondReplyAfterOurConfirmationChangesNothing)
{
    deliver(reply(), peer);
    // The confirmation has gone out by the time the duplicate comes.
    s.confirmationSent = true;
    deliver(reply(), peer);
    const auto q = drain();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]->plain[0], RDV_PUNCH_CONFIRM);
    EXPECT_EQ(s.serverMode, 0);
}

TEST_F(RendezvousDispatch, CrossingRepliesGiveModeOneToModeZero)
{
    // Our reply is only queued, not sent: the decision must not depend on the send thread.
    deliver(punch("server"), peer);
    ASSERT_FALSE(s.confirmationSent);
    deliver(reply(), peer);
    EXPECT_TRUE(s.peerConfirmed);
    EXPECT_EQ(s.serverMode, 1);
    const auto q = drain();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]->plain[0], RDV_PUNCH_REPLY);
    EXPECT_FALSE(q[1]); // end entry for the send thread
    EXPECT_TRUE(sameRendezvousAddress(s.peerAddress, peer));
}

TEST_F(RendezvousDispatch, CrossingRepliesGiveModeZeroToAnotherMode)
{
    // The same exchange as in the test before, with only the mode changed. Two ends with modes 0
    // and 1 thus reach opposite server modes without a further message.
    s.mode = 1;
    deliver(punch("client"), peer);
    deliver(reply(), peer);
    EXPECT_EQ(s.serverMode, 0);
}

TEST_F(RendezvousDispatch, ConfirmationOfOurReplyGivesModeOne)
{
    deliver(punch("server"), peer);
    // No send thread runs here, so the test sets the flag that says our reply has gone out.
    s.confirmationSent = true;
    deliver(confirm(), peer);
    EXPECT_TRUE(s.peerConfirmed);
    EXPECT_EQ(s.serverMode, 1);
    const auto q = drain();
    // Our reply comes first and the end entry second, so the send thread would still send the
    // reply before it finishes.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_FALSE(q[1]);
}

TEST_F(RendezvousDispatch, ConfirmationWithoutOurReplyIsIgnored)
{
    // Covers two cases: a confirmation before any exchange, and one after we have confirmed the
    // peer's reply ourselves. In the second, taking it would turn our mode from 0 to 1, although
    // the confirming side keeps 0.
    deliver(confirm(), peer);
    EXPECT_FALSE(s.peerConfirmed);
    EXPECT_EQ(s.serverMode, 0);
    deliver(reply(), peer); // we confirm this one: mode 0
    deliver(confirm(), peer);
    EXPECT_EQ(s.serverMode, 0);
    EXPECT_TRUE(logged("answers no reply of ours"));
}

TEST_F(RendezvousDispatch, OtherLengthsAreDroppedAndLogged)
{
    std::vector<std::uint8_t> big(200, 0);
    // 89 and 91 sit on either side of the one accepted length, 90. The buffer is as long as the
    // largest case, so every length stays inside it.
    for (std::size_t length : {0u, 1u, 89u, 91u, 100u, 200u}) {
        handleRendezvousDatagram(s, big.data(), length, stranger);
        EXPECT_TRUE(logged("Dropped a " + std::to_string(length) + "-byte rendezvous datagram from 127.0.0.9:6000"))
            << length;
    }
    EXPECT_TRUE(drain().empty());
}

TEST_F(RendezvousDispatch, OtherTypesChangeNothing)
{
    // Leaves out 7 to 12, the types the session handles.
    for (unsigned type : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 13u, 128u, 255u}) {
        RendezvousBytes plain{};
        plain[0] = static_cast<std::uint8_t>(type);
        // Non-zero filler makes it visible if such a message were read as one of the known types.
        // It is delivered from the server's address, so the source check cannot be what stops it.
        std::memset(&plain[1], 0xee, plain.size() - 1);
        deliver(plain, server);
    }
    EXPECT_TRUE(drain().empty());
    EXPECT_FALSE(s.punchAnswered);
    EXPECT_FALSE(s.peerConfirmed);
    EXPECT_TRUE(wrongPins.empty());
    EXPECT_TRUE(logged("Ignored a rendezvous message of type 13 from 127.0.0.2:4000"));
}

// The limit is 10000 + 10000 / 2 = 15000 ms and belongs to the overdue side: 14999 still passes.
// With one check per interval, a single missing answer is therefore noticed at the second check.
TEST(RendezvousKeepaliveRule, LostAtOneAndAHalfIntervals)
{
    const std::chrono::milliseconds interval(10000);
    EXPECT_FALSE(rendezvousAnswerOverdue(10000, interval)); // the check after the first keep-alive
    EXPECT_FALSE(rendezvousAnswerOverdue(14999, interval));
    EXPECT_TRUE(rendezvousAnswerOverdue(15000, interval));
    EXPECT_TRUE(rendezvousAnswerOverdue(20000, interval)); // the check after the second
}
