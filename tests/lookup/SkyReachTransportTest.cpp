// The SkyReach transport over a real UDP path on loopback in a private namespace: the
// reliable-UDP link opened from either side, packet boundaries of the reads, framed
// wire messages in both directions, TLS over the link against a real TLS server, and
// the ways a link ends (close from another thread, the server going away, time-outs).

#include "SkyReachFixture.h"

#include "connection/ProtocolMessage.h"
#include "lookup/SkyReachAddress.h"
#include "support/FakeServer.h"
#include "support/SkyReachTestPeer.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

MessagePtr makeMessage(std::uint8_t type, std::size_t payload, bool compressible, std::uint32_t seed)
{
    MessagePtr m = allocateMessage(type, static_cast<std::uint32_t>(payload));
    std::mt19937 random(seed);
    std::uint8_t* p = m->data() + ProtocolMessage::kHeaderSize;
    for (std::size_t i = 0; i < payload; ++i)
        p[i] = compressible ? static_cast<std::uint8_t>((i / 64) & 0xff) : static_cast<std::uint8_t>(random());
    return m;
}

// Makes a copy that outlives the message. sendMsg takes over the message it is given, so the
// expected bytes have to be copied before the send.
std::vector<std::uint8_t> bytesOf(const ProtocolMessage& m)
{
    return {m.bytes().begin(), m.bytes().end()};
}

// Gives the peer id in the form the connect error texts use.
std::string base58Of(const std::array<std::uint8_t, 16>& id)
{
    char text[30] = {};
    std::size_t size = sizeof text;
    encodeBase58Id(text, size, id.data());
    return text;
}

class SkyReachTransportTest : public SkyReachNamespaceTest {
protected:
    // Limits how long an open may wait, so a link that fails to open costs five seconds and
    // returns an error instead of stalling the run.
    static SkyReachLink::Settings quick()
    {
        SkyReachLink::Settings s;
        s.openTimeout = 5s;
        return s;
    }

    // Two transports on the two ends of one path, both connected.
    void connectPair(std::uint8_t clientServerMode = 0)
    {
        Ends ends = makeEnds(clientServerMode);
        // Each transport names the other end as its host, and each takes over the socket of its
        // own end.
        client = std::make_unique<SkyReachTransport>(nullptr, kPeerIp, 1, false, ends.client, quick());
        peer = std::make_unique<SkyReachTransport>(nullptr, kClientIp, 1, false, ends.peer, quick());
        // connect blocks until the other side answers, so one of the two has to run on its own
        // thread. If the client's connect fails, the future still waits for the peer's, which the
        // open time-out bounds.
        auto peerConnect = std::async(std::launch::async, [this] { return peer->connect(); });
        ASSERT_EQ(client->connect(), "");
        ASSERT_EQ(peerConnect.get(), "");
    }

    void TearDown() override
    {
        for (auto* t : {client.get(), peer.get()}) {
            if (t)
                t->close();
        }
        client.reset();
        peer.reset();
        SkyReachNamespaceTest::TearDown();
    }

    std::unique_ptr<SkyReachTransport> client;
    std::unique_ptr<SkyReachTransport> peer;
};

TEST_F(SkyReachTransportTest, OpensFromEitherSide)
{
    // With mode 0 the client has server mode 0 and the peer 1; with mode 1 it is the other way
    // round. Both pairings must open, since the punch decides the roles in real use.
    for (std::uint8_t mode : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(mode));
        connectPair(mode);
        EXPECT_EQ(client->getName(), "SkyReachTransport");
        // isClosed does not tell whether the link is up: it is true here although connect has just
        // succeeded.
        EXPECT_TRUE(client->isClosed()) << "a SkyReach transport always asks for its connect thread";
        EXPECT_EQ(client->send("ping", 4, false), 4);
        char buf[4];
        EXPECT_EQ(peer->recv(buf, 4), 4);
        EXPECT_EQ(std::memcmp(buf, "ping", 4), 0);
        client->close();
        peer->close();
    }
}

// A packet may be read whole or in two pieces, and the second piece must take exactly what is
// left. Any other size gives -1 and drops the rest of that packet.
TEST_F(SkyReachTransportTest, ReadsFollowPacketBoundaries)
{
    connectPair();
    struct Case {
        std::vector<std::size_t> reads;
        std::vector<ssize_t> results;
    };
    // The packet has ten bytes. {4, 6} empties it; {4, 5} asks for 5 of the remaining 6 and fails;
    // {12} asks for more than there is; {1, 1, 8} fails on its second read, because 9 bytes were
    // left.
    const Case cases[] = {
        {{10}, {10}}, {{4, 6}, {4, 6}},     {{4, 5}, {4, -1}}, // the rest of that packet is lost
        {{12}, {-1}}, {{1, 1, 8}, {1, -1}},                    // a second piece must be the whole rest
    };
    const char packet[] = "0123456789";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads.size());
        ASSERT_EQ(peer->send(packet, 10, false), 10);
        // Sent before any read, so it is queued behind the first packet and shows whether a failed
        // read has eaten into its successor.
        ASSERT_EQ(peer->send("next", 4, false), 4);
        char buf[16] = {};
        std::size_t at = 0;
        // Runs over the results, not the reads: in the last case the third read is never made,
        // because the packet is already lost after the second.
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            const ssize_t r = client->recv(buf + at, c.reads[i]);
            EXPECT_EQ(r, c.results[i]);
            if (r > 0)
                at += static_cast<std::size_t>(r);
        }
        // Only a case that ends well has collected the full packet, so the content is compared
        // just there.
        if (c.results.back() > 0) {
            EXPECT_EQ(std::string(buf, at), "0123456789");
        }
        // Whatever happened to the first packet, the next one arrives whole.
        char next[4];
        ASSERT_EQ(client->recv(next, 4), 4);
        EXPECT_EQ(std::string(next, 4), "next");
    }
}

TEST_F(SkyReachTransportTest, FramedMessagesCrossInBothDirections)
{
    connectPair();
    struct Case {
        std::size_t payload;
        bool compressible;
    };
    // Empty, small, one frame header plus 300 bytes, compressed, and raw data far larger
    // than one datagram (fragmented by the link).
    const Case cases[] = {{0, false}, {16, false}, {300 - 33, false}, {1 << 20, true}, {300000, false}};
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        for (auto [from, to] : {std::pair{client.get(), peer.get()}, std::pair{peer.get(), client.get()}}) {
            MessagePtr sent = makeMessage(7, c.payload, c.compressible, seed++);
            const std::vector<std::uint8_t> expected = bytesOf(*sent);
            ASSERT_TRUE(from->sendMsg(*sent, false));
            Transport::ReadStatus status;
            MessagePtr got = to->readMsg(&status);
            ASSERT_TRUE(got) << static_cast<int>(status);
            EXPECT_EQ(bytesOf(*got), expected);
        }
    }
}

TEST_F(SkyReachTransportTest, OversizeSendFailsAndSendWithoutPeerSendsNothing)
{
    {
        // This transport is never connected, so it has a socket but no peer. The peer's socket is
        // given to no transport, which is why the test closes it by hand.
        Ends ends = makeEnds();
        SkyReachTransport unopened(nullptr, kPeerIp, 1, false, ends.client, quick());
        ::close(ends.peer.socket);
        EXPECT_EQ(unopened.send("x", 1, false), 0) << "no peer yet";
    }
    connectPair();
    // 33554433 is 32 * 1024 * 1024 + 1, one byte more than 32 MiB.
    std::vector<std::uint8_t> big(33554433);
    // An oversize send gives -1, unlike the 0 for a missing peer, and leaves the link usable. The
    // next packet the peer reads is "after", so no part of the big one was delivered.
    EXPECT_EQ(client->send(big.data(), big.size(), false), -1);
    EXPECT_EQ(client->send("after", 5, false), 5);
    char buf[5];
    EXPECT_EQ(peer->recv(buf, 5), 5);
}

TEST_F(SkyReachTransportTest, PeerNameNeedsRoomForAWholeAddress)
{
    connectPair();
    sockaddr_storage address{};
    // A full sockaddr_storage takes 128 bytes on Linux. With 127 the call must refuse instead of
    // writing a cut-off address.
    socklen_t length = 127;
    EXPECT_EQ(client->getPeerName(reinterpret_cast<sockaddr*>(&address), &length), -1);
    length = 128;
    ASSERT_EQ(client->getPeerName(reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(length, 128u);
    // The port was picked by the system when the socket was bound, so only the address in front of
    // the colon is compared.
    EXPECT_EQ(endpointText(address).rfind(std::string(kPeerIp) + ":", 0), 0u);
    EXPECT_EQ(getAddressText(*client), kPeerIp);
}

TEST_F(SkyReachTransportTest, CloseFromAnotherThreadEndsABlockedRead)
{
    connectPair();
    // The read has nothing to receive and waits on its own thread, while the test thread closes
    // the same transport.
    auto reader = std::async(std::launch::async, [this] {
        char buf[8];
        return client->recv(buf, sizeof buf);
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout) << "nothing was sent yet";
    EXPECT_EQ(client->close(), 0);
    // The woken read returns 0, the end of the stream, and not the -1 used for a read that breaks
    // the packet rules.
    EXPECT_EQ(reader.get(), 0);
    char buf[8];
    EXPECT_EQ(client->recv(buf, sizeof buf), 0) << "the end stays";
    EXPECT_EQ(client->send("x", 1, false), 0) << "the host is gone";
    client->close(); // a second close is harmless
}

TEST_F(SkyReachTransportTest, CloseWhileConnectingEndsTheConnect)
{
    // The connection's shutdown closes the transport before it joins the connect thread.
    // Whether the close comes before, during or after the link opens, connect returns,
    // and no thread is left behind.
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Ends ends = makeEnds();
        SkyReachLink::Settings slow;
        // Far longer than the 20 seconds the test waits below, so a connect that returns in time
        // was not ended by its own open time-out.
        slow.openTimeout = 60s;
        auto t = std::make_unique<SkyReachTransport>(nullptr, kPeerIp, 1, false, ends.client, slow);
        auto other = std::make_unique<SkyReachTransport>(nullptr, kClientIp, 1, false, ends.peer, quick());
        // The other side keeps the short time-out: if the close comes before the link opens,
        // nobody answers it, and it gives up by itself.
        auto answering = std::async(std::launch::async, [&] { return other->connect(); });
        auto connecting = std::async(std::launch::async, [&] { return t->connect(); });
        // Odd rounds give the new threads a chance to run first, which shifts the moment of the
        // close and spreads the rounds over the possible orders.
        if (round % 2)
            std::this_thread::yield();
        t->close();
        ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
        const wxString result = connecting.get();
        // Empty text means that the link opened before the close took effect. The two messages
        // cover a close that cut the open short or came before it began.
        EXPECT_TRUE(result.empty() || result.Contains("timed out") || result.Contains("service thread")) << result;
        char buf[4];
        EXPECT_EQ(t->recv(buf, sizeof buf), 0);
        other->close();
        // The lambda uses other by reference, so its connect must have returned before the object
        // is destroyed below.
        answering.wait();
        t.reset();
        other.reset();
    }
}

TEST_F(SkyReachTransportTest, UnansweredOpenTimesOutWithTheModesText)
{
    struct Case {
        std::uint8_t serverMode;
        const char* text;
    };
    // The text names the opposite of what the number suggests: server mode 0 reports "(Server
    // Mode)" and 1 reports "(Client Mode)". The %s is filled with the peer id in base58.
    const Case cases[] = {
        {0, "(Server Mode) Connection to SkyReach peer %s timed out"},
        {1, "(Client Mode) Connection to SkyReach peer %s timed out"},
    };
    for (const Case& c : cases) {
        // The peer's socket is bound but nobody reads it, so the packets arrive without an answer
        // and only the 300 ms time-out can end the connect.
        Ends ends = makeEnds(c.serverMode);
        SkyReachLink::Settings s;
        s.openTimeout = 300ms;
        SkyReachTransport t(nullptr, kPeerIp, 1, false, ends.client, s);
        const wxString result = t.connect();
        EXPECT_EQ(result, wxString::Format(c.text, base58Of(ends.client.peerId)));
        EXPECT_EQ(t.send("x", 1, false), 0);
        ::close(ends.peer.socket);
    }
}

// ---------------------------------------------------------------- against the test peer

class SkyReachPeerRelayTest : public SkyReachTransportTest {
protected:
    void SetUp() override
    {
        SkyReachTransportTest::SetUp();
        if (IsSkipped())
            return;
        // Started after the base set-up has entered the namespace, so the server listens on the
        // loopback that the relay will use.
        server = std::make_unique<FakeServer>(serverOptions());
        ASSERT_TRUE(server->start()) << server->lastError();
    }
    // The relay stands between client and server, so it is stopped first; then the base closes the
    // client, and the server goes last. After a skip neither relay nor server exists.
    void TearDown() override
    {
        if (relay)
            relay->stop();
        SkyReachTransportTest::TearDown();
        if (server)
            server->stop();
    }

    // Used both to start the server and to build the hello that exchange expects, so the two
    // cannot drift apart.
    static FakeServer::Options serverOptions()
    {
        FakeServer::Options o;
        o.hello.serverName = "relay-server";
        return o;
    }

    // The client's transport against the independent test peer behind the fake server.
    void startRelay(bool tls, std::uint8_t clientServerMode = 0)
    {
        Ends ends = makeEnds(clientServerMode);
        SkyReachTestPeer::Options o;
        // The side with server mode 0 opens the link. When the client is given mode 1, the peer
        // has to open it; otherwise the peer waits for the client.
        o.initiate = clientServerMode != 0;
        o.relayPort = server->port();
        // Without certificate files the relay speaks no TLS. The files must have been made by
        // prepareCertificates before this runs.
        if (tls) {
            o.certFile = std::string(app.directory().utf8_str()) + "/server.pem";
            o.keyFile = std::string(app.directory().utf8_str()) + "/server.key";
        }
        relay = std::make_unique<SkyReachTestPeer>(ends.peer.socket, asIPv4(ends.client.localAddress), o);
        ASSERT_TRUE(relay->start());
        // The transport is only created here. Connecting is left to the test, because some tests
        // expect it to fail or run it on another thread.
        client = std::make_unique<SkyReachTransport>(&app, kPeerIp, 1, tls, ends.client, quick());
    }

    // Puts the CA, the server certificate and its key into the application's directory and names
    // the CA in the settings, where the client looks for it when TLS is on.
    void prepareCertificates()
    {
        ASSERT_TRUE(SkyReachTestPeer::makeCertificates(std::string(app.directory().utf8_str())));
        app.presetString("/General/SSLCAFile", app.directory() + "/ca.pem");
    }

    // Login, hello and a large message each way.
    void exchange()
    {
        ASSERT_TRUE(client->sendMsg(*makeMessage(0, 64, false, 9), false));
        ASSERT_TRUE(server->waitFor(kFakeLogin, 10s));
        MessagePtr hello = client->readMsg();
        ASSERT_TRUE(hello);
        FakeMessage expected;
        expected.type = kFakeServerHello;
        expected.payload = serverOptions().hello.encode();
        EXPECT_EQ(bytesOf(*hello), FakeCodec::encodeMessage(expected));

        MessagePtr big = makeMessage(40, 200000, false, 3);
        const std::vector<std::uint8_t> bigBytes = bytesOf(*big);
        ASSERT_TRUE(client->sendMsg(*big, false));
        auto got = server->waitFor(40, 10s);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, bigBytes);

        FakeMessage back;
        back.type = 41;
        back.payload.assign(100000, 0x5a);
        ASSERT_TRUE(server->send(1, back));
        MessagePtr answer = client->readMsg();
        ASSERT_TRUE(answer);
        EXPECT_EQ(bytesOf(*answer), FakeCodec::encodeMessage(back));
        EXPECT_TRUE(server->streamErrors().empty());
    }

    TestApplication app;
    std::unique_ptr<FakeServer> server;
    std::unique_ptr<SkyReachTestPeer> relay;
};

TEST_F(SkyReachPeerRelayTest, WireProtocolOverThePlainLink)
{
    for (std::uint8_t mode : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(mode));
        startRelay(false, mode);
        ASSERT_EQ(client->connect(), "");
        exchange();
        EXPECT_TRUE(relay->errors().empty());
        client->close();
        relay->stop();
        server->stop();
        // Each round gets a fresh server, so the second login does not meet a used one. startRelay
        // asks for the port again, and the last one is stopped by TearDown.
        server = std::make_unique<FakeServer>(serverOptions());
        ASSERT_TRUE(server->start());
    }
}

TEST_F(SkyReachPeerRelayTest, WireProtocolOverTlsOnTheLink)
{
    prepareCertificates();
    startRelay(true);
    ASSERT_EQ(client->connect(), "");
    EXPECT_TRUE(relay->waitOpen(10s));
    // The certificate text is there only after a handshake, so this shows that the link really
    // carries TLS and which server answered.
    EXPECT_NE(client->getPeerCertificateInfo().Find("skyreach-server"), wxNOT_FOUND);
    exchange();

    // A close while the receive side waits inside TLS: the read gives up with 0.
    auto reader = std::async(std::launch::async, [this] {
        char buf[8];
        return client->sslRead(buf, sizeof buf);
    });
    // Still waiting after 100 ms with nothing sent, so the close below has to end a read that is
    // in progress.
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    client->close();
    EXPECT_EQ(reader.get(), 0);
    EXPECT_TRUE(relay->waitEnded(10s)) << "the server saw the close notification";
    // Other threads may read the certificate while the shutdown releases the session.
    std::atomic<bool> released{false};
    auto certificateReader = std::async(std::launch::async, [&] {
        while (!released.load())
            client->getPeerCertificateInfo();
    });
    client->freeSSL();
    // Set only after freeSSL has returned, so the reader thread keeps asking for the certificate
    // during the release as well as before it.
    released = true;
    certificateReader.get();
    // Once the session is released the answer is empty text, so callers may ask at any time.
    EXPECT_EQ(client->getPeerCertificateInfo(), "");
}

TEST_F(SkyReachPeerRelayTest, CloseDuringAHandshakeNobodyAnswersEndsTheConnect)
{
    prepareCertificates();
    // The peer speaks no TLS: the client's hello goes unanswered, and TLS over the link
    // has no time-out of its own.
    Ends ends = makeEnds();
    // No certificate files are set, so this relay opens the link but forwards the client's TLS
    // bytes as plain data.
    SkyReachTestPeer::Options o;
    o.relayPort = server->port();
    relay = std::make_unique<SkyReachTestPeer>(ends.peer.socket, asIPv4(ends.client.localAddress), o);
    ASSERT_TRUE(relay->start());
    client = std::make_unique<SkyReachTransport>(&app, kPeerIp, 1, true, ends.client, quick());
    auto connecting = std::async(std::launch::async, [this] { return client->connect(); });
    // Waits until the link itself is open, so that the close falls into the handshake and not into
    // the opening, which another test covers.
    ASSERT_TRUE(relay->waitOpen(10s));
    EXPECT_EQ(connecting.wait_for(200ms), std::future_status::timeout) << "still shaking hands";
    client->close();
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    // Only the start of the text is checked, because the error code after it depends on where the
    // handshake was broken off.
    EXPECT_TRUE(connecting.get().StartsWith("SkyReach SSL Error -0x"));
    // Called after connect has returned, when no thread is shaking hands on the session any more.
    client->freeSSL();
}

TEST_F(SkyReachPeerRelayTest, ServerGoingAwayEndsReads)
{
    startRelay(false);
    ASSERT_EQ(client->connect(), "");
    ASSERT_TRUE(relay->waitOpen(10s));
    auto reader = std::async(std::launch::async, [this] {
        char buf[8];
        return client->recv(buf, sizeof buf);
    });
    // Ends the link from the far side. The result is the same whether the reader is already
    // waiting or comes to recv afterwards: 0, as after a local close.
    relay->disconnect();
    ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
}

TEST_F(SkyReachPeerRelayTest, TlsSetUpFailuresAreTheConnectResult)
{
    ASSERT_TRUE(SkyReachTestPeer::makeCertificates(std::string(app.directory().utf8_str())));
    const wxString dir = app.directory();
    struct Case {
        const char* name;
        wxString clientCert;
        wxString caFile;
        wxString expectedPrefix;
    };
    // The cases follow the order of the set-up: client certificate, CA setting, CA file,
    // handshake. In the last one server.pem can be loaded as a certificate, so the failure comes
    // only when the server is verified.
    const Case cases[] = {
        {"host entries only", "server1:7574|/a.pem,other:1|/b.pem", dir + "/ca.pem",
         "Invalid SSLClientCert path server1:7574|/a.pem,other:1|/b.pem"},
        {"no CA file", "", "",
         "You must specify the SSLCAFile in the settings when connecting via SkyReach. In the client right click "
         "USB Servers->Advanced Settings->Certificate Authority File"},
        {"unreadable CA file", "", dir + "/missing.pem",
         "Error -0x3e00 loading CA certificate when connecting via "
         "SkyReach, "},
        {"server not signed by the CA", "", dir + "/server.pem",
         "SkyReach SSL Error -0x2700 during SSL handshake "
         "when connecting, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written in each round, so nothing from the previous case is left, and
        // they are in place before the transport is made.
        app.presetString("/General/SSLClientCert", c.clientCert);
        app.presetString("/General/SSLCAFile", c.caFile);
        startRelay(true);
        LogCapture log;
        const wxString result = client->connect();
        EXPECT_TRUE(result.StartsWith(c.expectedPrefix)) << result;
        // Log lines may still be waiting in the event queue, so they are delivered before the
        // count.
        TestEventLoop::pumpEvents();
        // Exactly one line: the failure is logged with the same text that connect returns, so a
        // caller that logged the result again would double it.
        EXPECT_EQ(log.countContaining(result), 1u) << "logged where it happened";
        client->close();
        // Released after the close and before the next round replaces the transport, also when the
        // failure came before there was a handshake.
        client->freeSSL();
        relay->stop();
    }
}

} // namespace
