// TCP transport over real loopback sockets: connect with time-out over every
// resolved address, accepted sockets, peer addresses, and a close that wakes
// blocked readers and writers.

#include "connection/TCPTransport.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "support/FakeServer.h"
#include "support/FakeTransportOwner.h"
#include "support/LoopbackBlackhole.h"
#include "support/TestEventLoop.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Ends a forked child without the sanitizers' exit checks: they would judge
// the parent's threads, copied into the child as they were at the fork.
[[noreturn]] void leaveChild(int code)
{
    ::syscall(SYS_exit_group, code);
    // The raw syscall wrapper is an ordinary function that could return as far as the compiler
    // knows, so this marks the end as unreachable and keeps the noreturn promise. No exit handlers
    // or static destructors run in the child.
    __builtin_unreachable();
}

using namespace std::chrono_literals;

// Copies the message's bytes into a vector that stays valid after the message itself is handed
// over and freed, and that compares directly with an encoded frame.
std::vector<std::uint8_t> bytesOf(const ProtocolMessage& m)
{
    return {m.bytes().begin(), m.bytes().end()};
}

MessagePtr loginMessage()
{
    MessagePtr m = allocateMessage(MSG_LOGIN, 132);
    const char id[] = "tester (tester)";
    std::copy(id, id + sizeof id - 1, m->payload().begin());
    m->payload()[128] = 6;
    m->payload()[130] = 2;
    return m;
}

class TcpTransportTest : public EventLoopTest {
protected:
    // Creates a transport that has no socket yet (descriptor -1), so a test must call connect
    // before any traffic. It is given the fixture's owner because the peer address is reported
    // only through an owning connection in a suitable state.
    std::unique_ptr<TCPTransport> client(const wxString& host, std::uint16_t port, bool tls = false)
    {
        auto t = std::make_unique<TCPTransport>(-1, nullptr, host, port, tls);
        t->setConnection(&owner);
        return t;
    }

    // A fixture member, so it outlives the transports that the test bodies create and that point
    // to it.
    FakeTransportOwner owner{1};
};

// ---------------------------------------------------------------- connect

TEST_F(TcpTransportTest, ConnectsToIPv4AndIPv6LoopbackAndExchangesFrames)
{
    FakeServer::Options options;
    options.addresses = {"127.0.0.1", "::1"};
    FakeServer server(options);
    ASSERT_TRUE(server.start()) << server.lastError();

    struct Case {
        const char* host;
        const char* peer;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"[::1]", "::1"},
        {"localhost", "127.0.0.1"},
    };
    int session = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto t = client(c.host, server.port());
        EXPECT_EQ(t->getName(), "TCPTransport");
        EXPECT_TRUE(t->isClosed());
        ASSERT_EQ(t->connect(), "");
        EXPECT_FALSE(t->isClosed());
        EXPECT_EQ(getAddressText(*t), c.peer);
        ++session;

        ASSERT_TRUE(t->sendMsg(*loginMessage(), false));
        auto login = server.waitFor(kFakeLogin, 10s, static_cast<std::size_t>(session - 1));
        ASSERT_TRUE(login);
        auto parsed = FakeLogin::parse(login->message.payload);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->clientId, "tester (tester)");

        Transport::ReadStatus status;
        MessagePtr hello = t->readMsg(&status);
        ASSERT_TRUE(hello);
        FakeMessage expected;
        expected.type = kFakeServerHello;
        expected.payload = options.hello.encode();
        EXPECT_EQ(bytesOf(*hello), FakeCodec::encodeMessage(expected));
        EXPECT_EQ(t->close(), 0);
    }
}

TEST_F(TcpTransportTest, UnansweredHandshakeFailsAfterTheTimeOut)
{
    for (int family : {AF_INET, AF_INET6}) {
        LoopbackBlackhole hole(family);
        ASSERT_TRUE(hole.ok && hole.filled);
        const wxString host = family == AF_INET ? "127.0.0.1" : "::1";
        auto t = client(host, hole.port);
        t->setConnectTimeout(200ms);
        EXPECT_EQ(t->connect(), wxString::Format("Could not connect to %s:%d", host, hole.port));
        EXPECT_TRUE(t->isClosed()) << "no socket is kept";
    }
}

TEST_F(TcpTransportTest, RefusedConnectionFails)
{
    std::uint16_t port;
    {
        LoopbackListener gone(AF_INET, 1);
        port = gone.port;
    }
    auto t = client("127.0.0.1", port);
    EXPECT_EQ(t->connect(), wxString::Format("Could not connect to 127.0.0.1:%d", port));
}

TEST_F(TcpTransportTest, PortOutsideTheTcpRangeIsNeverConnected)
{
    struct Case {
        int port;
        std::uint16_t cutTo; // where the address lookup would have sent it
    };
    for (const Case& c : {Case{99999, 34463}, Case{-1, 65535}, Case{65536, 0}}) {
        SCOPED_TRACE(c.port);
        std::unique_ptr<LoopbackListener> cut;
        if (c.cutTo != 0) {
            cut = std::make_unique<LoopbackListener>(AF_INET, 4, c.cutTo);
            if (!cut->ok)
                GTEST_SKIP() << "port " << c.cutTo << " is taken here";
        }
        TCPTransport t(-1, nullptr, "127.0.0.1", c.port, false);
        t.setConnection(&owner);
        EXPECT_EQ(t.connect(), wxString::Format("Port %d of 127.0.0.1 is outside 1-65535; not connected", c.port));
        EXPECT_TRUE(t.isClosed());
        if (cut) {
            // connect() has returned: a connection made would be queued by now.
            pollfd p{cut->fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 0), 0) << "a connection reached port " << c.cutTo;
        }
    }
}

TEST_F(TcpTransportTest, HardwareAddressIsNotLookedUp)
{
    LogCapture log;
    auto t = client("00:11:22:33:44:55", 7575);
    // Six pairs of hex digits joined by colons are taken as a hardware address, and connect fails
    // with a text of its own. The port is appended with one more colon, which gives the seventh
    // group, 7575.
    EXPECT_EQ(t->connect(), "Error 'MAC error' getaddrinfo failed for 00:11:22:33:44:55:7575");
    EXPECT_EQ(log.countContaining("Looking up server by MAC not yet supported on this platform", wxLOG_Message), 1u);
}

TEST_F(TcpTransportTest, ResolverFailureTextDoublesPercentSigns)
{
    // Names under .invalid are reserved never to resolve. The resolver's own words in the middle
    // differ between systems, so only the start and the end of the text are checked.
    auto t = client("no%host.invalid", 7575);
    const wxString text = t->connect();
    EXPECT_TRUE(text.StartsWith("Error '")) << text;
    // EndsWith compares literally, so the two percent signs are really present in the returned
    // text and are not a format escape of this test.
    EXPECT_TRUE(text.EndsWith("' getaddrinfo failed for no%%host.invalid:7575")) << text;
}

// A host name with two addresses, the first of which does not answer: the
// connect moves on to the second. The name lives in a private /etc/hosts,
// bound over the real one in a mount namespace of a child process.
TEST_F(TcpTransportTest, EveryResolvedAddressIsTriedInTurn)
{
    char dir[] = "/tmp/bc-hosts-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string hosts = std::string(dir) + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n::1 twohomed\n127.0.0.1 twohomed\n";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            leaveChild(77);
        LoopbackListener second(AF_INET, 4);
        LoopbackBlackhole first(AF_INET6, second.port);
        if (!second.ok || !first.ok || !first.filled)
            leaveChild(77); // the port is taken on IPv6
        TCPTransport t(-1, nullptr, "twohomed", first.port, false);
        t.setConnectTimeout(300ms);
        FakeTransportOwner connected(1);
        t.setConnection(&connected);
        if (t.connect() != "")
            leaveChild(11);
        leaveChild(getAddressText(t) == "127.0.0.1" ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::remove(hosts.c_str());
    rmdir(dir);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---------------------------------------------------------------- accepted sockets

TEST_F(TcpTransportTest, AcceptedSocketIsConnectedAndReportsItsPeerOnlyWhenTheConnectionIs)
{
    for (int family : {AF_INET, AF_INET6}) {
        LoopbackListener listener(family, 4);
        ASSERT_TRUE(listener.ok);
        const int peer = listener.connectClient();
        ASSERT_GE(peer, 0);
        const int accepted = listener.accept();
        ASSERT_GE(accepted, 0);
        TCPTransport t(accepted, nullptr, "peer", 7573, false);
        EXPECT_FALSE(t.isClosed()) << "the connection starts without connect";

        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        EXPECT_EQ(t.getPeerName(reinterpret_cast<sockaddr*>(&ss), &len), ENOTCONN) << "no owning connection";
        FakeTransportOwner connecting(5);
        connecting.state = 4;
        t.setConnection(&connecting);
        EXPECT_EQ(t.getPeerName(reinterpret_cast<sockaddr*>(&ss), &len), ENOTCONN);
        EXPECT_EQ(getAddressText(t), "");
        for (int state : {1, 3}) {
            connecting.state = state;
            EXPECT_EQ(getAddressText(t), family == AF_INET ? "127.0.0.1" : "::1");
        }
        connecting.state = 8;
        EXPECT_EQ(getAddressText(t), "");
    }
}

TEST_F(TcpTransportTest, DestroyingATransportClosesItsSocket)
{
    LoopbackListener listener(AF_INET, 4);
    const int peer = listener.connectClient();
    {
        TCPTransport t(listener.accept(), nullptr, "peer", 7573, false);
    }
    char byte;
    EXPECT_EQ(::recv(peer, &byte, 1, 0), 0) << "the peer sees the end of the stream";
}

TEST_F(TcpTransportTest, ReceivesWaitForWholeReads)
{
    TCPTransport t(-1, nullptr, "server", 7575, false);
    // With MSG_WAITALL a blocking recv returns fewer bytes than requested only at the end of the
    // stream, on an error or on a signal.
    EXPECT_EQ(t.getReceiveFlags(), MSG_WAITALL);
}

// ---------------------------------------------------------------- close

TEST_F(TcpTransportTest, CloseFromAnotherThreadWakesABlockedReader)
{
    FakeServer::Options options;
    options.misbehaviour = FakeServer::Misbehaviour::Silence;
    FakeServer server(options);
    ASSERT_TRUE(server.start());
    // Repeated so that the close meets the reader before, in and after its recv.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto t = client("127.0.0.1", server.port());
        ASSERT_EQ(t->connect(), "");
        std::promise<Transport::ReadStatus> done;
        std::thread reader([&] {
            Transport::ReadStatus status = Transport::ReadStatus::Message;
            MessagePtr m = t->readMsg(&status);
            done.set_value(status);
        });
        ASSERT_TRUE(server.waitForSessions(static_cast<std::size_t>(round + 1), 10s));
        EXPECT_EQ(t->close(), 0);
        auto result = done.get_future();
        const bool returned = result.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the reader is still blocked";
        reader.join();
        if (returned) {
            EXPECT_EQ(result.get(), Transport::ReadStatus::Closed);
        }

        char byte = 0;
        EXPECT_EQ(t->recv(&byte, 1), 0) << "reads after close end as on a shut-down socket";
        errno = 0;
        EXPECT_EQ(t->send(&byte, 1, false), -1);
        EXPECT_EQ(errno, EPIPE);
        EXPECT_TRUE(t->isClosed());
        EXPECT_EQ(t->close(), -1) << "a second close has nothing to close";
    }
}

// A send the transport said it has room for goes out at once, and a peer
// that takes nothing soon leaves no room (the bridge's sends then go to
// the send thread).
TEST_F(TcpTransportTest, RoomForASendIsSeenUntilAPeerThatReadsNothingFillsTheBuffers)
{
    LoopbackListener listener(AF_INET, 4);
    auto t = client("127.0.0.1", listener.port);
    ASSERT_EQ(t->connect(), "");
    const int accepted = listener.accept(); // never read
    ASSERT_GE(accepted, 0);
    EXPECT_TRUE(t->hasRoomFor(64));
    const std::vector<std::uint8_t> chunk(4096, 0x5a);
    std::size_t sent = 0;
    while (t->hasRoomFor(chunk.size()) && sent < (64u << 20)) {
        const ssize_t r = t->send(chunk.data(), chunk.size(), false);
        ASSERT_EQ(r, static_cast<ssize_t>(chunk.size()));
        sent += chunk.size();
    }
    EXPECT_FALSE(t->hasRoomFor(chunk.size()));
    EXPECT_GT(sent, 0u);
    t->close();
    EXPECT_FALSE(t->hasRoomFor(64)) << "a closed transport has no room";
    ::close(accepted);
}

TEST_F(TcpTransportTest, CloseFromAnotherThreadWakesABlockedWriter)
{
    LoopbackListener listener(AF_INET, 4);
    auto t = client("127.0.0.1", listener.port);
    ASSERT_EQ(t->connect(), "");
    const int accepted = listener.accept(); // never read: the writer fills the buffers and blocks
    ASSERT_GE(accepted, 0);

    // Random, so that it goes out raw and far larger than the socket buffers.
    MessagePtr big = allocateMessage(MSG_REMOTE_EXEC, 16u << 20);
    std::uint32_t x = 7;
    for (auto& b : big->payload()) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    std::promise<bool> done;
    std::thread writer([&] { done.set_value(t->sendMsg(*big, false)); });

    // Wait until bytes have reached the peer, so the writer is under way.
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (queued == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{accepted, POLLIN, 0};
        poll(&p, 1, 100);
        ioctl(accepted, FIONREAD, &queued);
    }
    ASSERT_GT(queued, 0);
    EXPECT_EQ(t->close(), 0);
    auto result = done.get_future();
    const bool returned = result.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the writer is still blocked";
    writer.join();
    if (returned) {
        EXPECT_FALSE(result.get()) << "the message stays with the caller";
    }
    ::close(accepted);
}

// ---------------------------------------------------------------- TLS without its settings
// (the TLS client itself: TlsClientTest)

TEST_F(TcpTransportTest, TlsConnectWithoutCaFileFailsBeforeConnecting)
{
    FakeServer server;
    ASSERT_TRUE(server.start());
    auto t = client("127.0.0.1", server.port(), true);
    EXPECT_TRUE(t->usesTLS());
    // The missing setting is found before a socket is opened, so the text names the setting and
    // not a failed connection.
    EXPECT_EQ(t->connect(), wxString::Format("You must specify the SSLCAFile in the settings when connecting to "
                                             "127.0.0.1:%d. In the client right click USB Servers->Advanced "
                                             "Settings->Certificate Authority File",
                                             server.port()));
    EXPECT_TRUE(t->isClosed());
    // A short wait is enough to show an absence: the server must not have seen a session.
    EXPECT_FALSE(server.waitForSessions(1, 50ms));
}

TEST_F(TcpTransportTest, AcceptedTlsSocketLogsItsSetUpFailureAndFailsItsFirstRead)
{
    LogCapture log;
    LoopbackListener listener(AF_INET, 4);
    listener.connectClient();
    TCPTransport t(listener.accept(), nullptr, "10.0.0.9", 7572, true);
    EXPECT_EQ(log.countContaining("You must specify the SSLCAFile in the settings when connecting to 10.0.0.9:7572.",
                                  wxLOG_Message),
              1u);
    FakeTransportOwner connection(3);
    t.setConnection(&connection);
    Transport::ReadStatus status;
    EXPECT_EQ(t.readMsg(&status), nullptr);
    EXPECT_EQ(status, Transport::ReadStatus::IoError);
    EXPECT_EQ(t.getLastSSLError(), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
    EXPECT_EQ(t.getPeerCertificateInfo(), "");
}

// ---------------------------------------------------------------- framing over TCP

TEST_F(TcpTransportTest, LargeMessagesCrossCompressedAndRawBothWays)
{
    FakeServer::Options options;
    options.compression = FakeCodec::Compression::Always;
    FakeServer server(options);
    ASSERT_TRUE(server.start());
    auto t = client("127.0.0.1", server.port());
    ASSERT_EQ(t->connect(), "");

    std::mt19937 rng(3);
    MessagePtr noise = allocateMessage(MSG_ENCRYPTED_REQUEST, 3u << 20);
    for (auto& b : noise->payload())
        b = static_cast<std::uint8_t>(rng());
    MessagePtr text = allocateMessage(MSG_SEND_SERVER_TEXT, 1u << 20);
    for (std::size_t i = 0; i < text->payloadLength(); ++i)
        text->payload()[i] = static_cast<std::uint8_t>('a' + i % 7);
    const auto noiseBytes = bytesOf(*noise);
    const auto textBytes = bytesOf(*text);
    ASSERT_TRUE(t->sendMsg(*noise, true));
    ASSERT_TRUE(t->sendMsg(*text, false));

    auto first = server.waitFor(MSG_ENCRYPTED_REQUEST, 20s);
    auto second = server.waitFor(MSG_SEND_SERVER_TEXT, 20s);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->compressed);
    EXPECT_EQ(first->bytes, noiseBytes);
    EXPECT_TRUE(second->compressed);
    EXPECT_EQ(second->bytes, textBytes);

    FakeMessage reply;
    reply.type = MSG_REMOTE_EXEC_RESPONSE;
    reply.payload.assign(textBytes.begin() + 33, textBytes.end());
    ASSERT_TRUE(server.send(1, reply));
    Transport::ReadStatus status;
    MessagePtr back = t->readMsg(&status);
    ASSERT_TRUE(back);
    EXPECT_EQ(bytesOf(*back), FakeCodec::encodeMessage(reply));
}

} // namespace
