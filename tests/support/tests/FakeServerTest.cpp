// The fake server against the client's transport: its independent decoder
// checks that the client's messages have the wire layout, its layouts
// are checked byte by byte, its handlers and misbehaviours reach the client,
// and the program form works as whole-program tests will use it.

#include "support/FakeServer.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/TCPTransport.h"
#include "support/FakeTransportOwner.h"
#include "support/Subprocess.h"
#include "support/TestEventLoop.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Reads a fixed-width text field the way a C string is read: it stops at the first zero, at the
// field's width or at the end of the bytes, whichever comes first. A short payload thus gives a
// shorter text, not a read past the end.
std::string textAt(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width)
{
    std::string s;
    for (std::size_t i = offset; i < offset + width && i < bytes.size() && bytes[i]; ++i)
        s.push_back(static_cast<char>(bytes[i]));
    return s;
}

// Little-endian, so the bytes 01 00 02 00 give 0x00020001. The caller must know that four bytes
// exist at the offset, as there is no bounds check here.
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t o)
{
    // The top byte is cast before the shift because it would otherwise be promoted to a signed
    // int, and a value of 0x80 or more would run into the sign bit.
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<std::uint32_t>(b[o + 3]) << 24;
}

class FakeServerTest : public EventLoopTest {
protected:
    // The server must already be started, since its port is read here. A failed connect is
    // reported with EXPECT because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value; the test then goes on with an unconnected transport.
    std::unique_ptr<TCPTransport> connectTo(FakeServer& server)
    {
        auto t = std::make_unique<TCPTransport>(-1, nullptr, "127.0.0.1", server.port(), false);
        t->setConnection(&owner);
        EXPECT_EQ(t->connect(), "");
        return t;
    }

    bool sendHeaderOnly(Transport& t, std::uint8_t type) { return t.sendMsg(*allocateMessage(type, 0), false); }

    MessagePtr read(Transport& t) { return t.readMsg(); }

    // Transports keep being tied to this object through setConnection. As a fixture member it
    // outlives the transports, which are locals of the test bodies.
    FakeTransportOwner owner{1};
};

// ---------------------------------------------------------------- client layout seen by the server

TEST_F(FakeServerTest, ClientMessagesHaveTheWireLayout)
{
    FakeServer server;
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);

    ProtocolMessage::Header h;
    h.type = MSG_CTRL_TRANSFER;
    h.timeout = 3000;
    h.requestId = 0x11223344;
    h.address = 0x00010203;
    h.payloadLength = 3;
    MessagePtr m = allocateMessage(h);
    m->payload()[0] = 'a';
    m->payload()[1] = 'b';
    m->payload()[2] = 'c';
    ASSERT_TRUE(t->sendMsg(*m, false));

    auto got = server.waitFor(MSG_CTRL_TRANSFER, 10s);
    ASSERT_TRUE(got);
    const std::vector<std::uint8_t> expected = {
        13,                                 // type at 0
        0xb8, 0x0b, 0x00, 0x00,             // time-out 3000 at 1
        0x44, 0x33, 0x22, 0x11,             // request id at 5
        0,    0,    0,    0,    0, 0, 0, 0, // context at 9
        0,    0,    0,    0,    0, 0, 0, 0, // callback at 17
        0x03, 0x02, 0x01, 0x00,             // address at 25
        0x03, 0x00, 0x00, 0x00,             // payload length at 29
        'a',  'b',  'c',
    };
    EXPECT_EQ(got->bytes, expected);
    EXPECT_FALSE(got->compressed);
    EXPECT_EQ(got->message.timeout, 3000u);
    EXPECT_EQ(got->message.requestId, 0x11223344u);
    EXPECT_EQ(got->message.address, 0x00010203u);

    // Above the compression limit the same layout arrives inside an LZ4 block.
    MessagePtr big = allocateMessage(MSG_CUSTOM_EVENT, 1000);
    for (std::size_t i = 0; i < 1000; ++i)
        big->payload()[i] = static_cast<std::uint8_t>('0' + i % 10);
    const std::vector<std::uint8_t> bigBytes(big->bytes().begin(), big->bytes().end());
    ASSERT_TRUE(t->sendMsg(*big, false));
    auto compressed = server.waitFor(MSG_CUSTOM_EVENT, 10s);
    ASSERT_TRUE(compressed);
    EXPECT_TRUE(compressed->compressed);
    EXPECT_EQ(compressed->bytes, bigBytes);
    EXPECT_TRUE(server.streamErrors().empty());
}

TEST_F(FakeServerTest, BadFramesFromTheClientAreStreamErrors)
{
    FakeServer server;
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);
    // Two little-endian lengths, compressed then uncompressed: 0 and 0x03200001, which is one byte
    // more than 50 MiB. No body follows, so the server has to refuse the frame on its header
    // alone.
    const std::uint8_t oversize[8] = {0, 0, 0, 0, 0x01, 0x00, 0x20, 0x03}; // 52,428,801 bytes
    // Plain send puts the bytes on the socket as they are, while sendMsg would build a correct
    // frame around them.
    ASSERT_EQ(t->send(oversize, sizeof oversize, false), 8);
    // The error list is read after the session has ended, so the server thread has already dealt
    // with the bad frame by then.
    ASSERT_TRUE(server.waitForSessionEnd(1, 10s));
    ASSERT_EQ(server.streamErrors().size(), 1u);
    EXPECT_NE(server.streamErrors()[0].find("over the limit"), std::string::npos);
}

// ---------------------------------------------------------------- server layouts

TEST_F(FakeServerTest, LoginIsAnsweredWithTheConfiguredHello)
{
    FakeServer::Options options;
    options.hello.serverName = "Bench Server";
    options.hello.serverSerial = "ABC-123";
    options.hello.major = 4;
    options.hello.minor = 8;
    options.hello.revision = 1;
    options.hello.remoteAdmin = true;
    options.hello.hostname = "bench.local";
    options.hello.interfaceName = "eth0";
    options.hello.skyReachAvailable = true;
    options.hello.skyReachPin = {1, 2, 3, 4};
    options.hello.skyReachAuthorized = -1;
    options.hello.uaspSupported = true;
    FakeServer server(options);
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);
    ASSERT_TRUE(t->sendMsg(*allocateMessage(MSG_LOGIN, 132), false));

    MessagePtr hello = read(*t);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type(), MSG_SERVER_HELLO);
    const std::vector<std::uint8_t> p(hello->payload().begin(), hello->payload().end());
    ASSERT_EQ(p.size(), 724u);
    EXPECT_EQ(p[0], 8) << "protocol version";
    EXPECT_EQ(textAt(p, 1, 128), "Bench Server");
    EXPECT_EQ(textAt(p, 129, 37), "ABC-123");
    EXPECT_EQ(p[168], 0x10) << "uuid";
    EXPECT_EQ(p[183], 0x1f);
    EXPECT_EQ(p[184], 4);
    EXPECT_EQ(p[185], 8);
    EXPECT_EQ(p[186], 1);
    EXPECT_EQ(p[187], 1) << "remote administration";
    EXPECT_EQ(textAt(p, 188, 256), "bench.local");
    EXPECT_EQ(textAt(p, 444, 256), "eth0");
    EXPECT_EQ(p[700], 1);
    EXPECT_EQ(p[701], 0);
    EXPECT_EQ(p[718], 1) << "pin";
    EXPECT_EQ(p[721], 4);
    EXPECT_EQ(p[722], 0xff) << "authorisation, signed";
    EXPECT_EQ(p[723], 1) << "UASP";
}

TEST_F(FakeServerTest, OlderServersSendAShorterHello)
{
    // Each length stops just before a field of the full layout: 187 before remote administration,
    // 188 before the host name, 444 before the interface name, 700 before the SkyReach fields, 718
    // before the pin and 723 before UASP.
    for (std::size_t length : {187u, 188u, 444u, 700u, 718u, 723u}) {
        FakeHello hello;
        hello.payloadLength = length;
        const auto bytes = hello.encode();
        EXPECT_EQ(bytes.size(), length);
        EXPECT_EQ(bytes[0], 8);
    }
}

TEST_F(FakeServerTest, ClientReadyIsAnsweredWithTheDeviceRecords)
{
    FakeServer::Options options;
    FakeDevice full;
    full.idVendor = 0x1d6b;
    full.idProduct = 0x0104;
    full.address = 0x00020001;
    full.deviceState = 0x03;
    full.nickname = "printer";
    full.deviceSerial = "XYZ";
    full.boundTime = "2026-01-01 10:00";
    FakeDevice old;
    old.address = 9;
    // Cuts the record short of later fields such as the serial at 306 and the bound time at 539.
    old.payloadLength = 226;
    options.devices = {full, old};
    FakeServer server(options);
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);
    ASSERT_TRUE(sendHeaderOnly(*t, MSG_CLIENT_READY));

    // One ready message brings one record per configured device, in the order of the options.
    MessagePtr first = read(*t);
    MessagePtr second = read(*t);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->type(), MSG_DEVICE_EVENT);
    const std::vector<std::uint8_t> p(first->payload().begin(), first->payload().end());
    // The bound time is the last field, 32 bytes from 539, which gives 571.
    ASSERT_EQ(p.size(), 571u);
    EXPECT_EQ(p[0], 0x6b);
    EXPECT_EQ(p[1], 0x1d);
    EXPECT_EQ(p[2], 0x04);
    EXPECT_EQ(p[3], 0x01);
    EXPECT_EQ(textAt(p, 4, 64), "Fake Vendor");
    EXPECT_EQ(textAt(p, 68, 64), "Fake Device");
    EXPECT_EQ(u32At(p, 132), 0x00020001u);
    EXPECT_EQ(p[136], 0x03);
    EXPECT_EQ(textAt(p, 157, 64), "printer");
    EXPECT_EQ(p[223], 0xff) << "first interface class";
    EXPECT_EQ(textAt(p, 306, 128), "XYZ");
    EXPECT_EQ(textAt(p, 539, 32), "2026-01-01 10:00");
    EXPECT_EQ(second->payloadLength(), 226u);
    // Taken from the message header, while the first record's address was checked inside the
    // payload at 132.
    EXPECT_EQ(second->address(), 9u);
}

TEST_F(FakeServerTest, LoginLayoutRoundTrips)
{
    FakeLogin login;
    // Longer than the 64-byte field on purpose, to show the cut. The host name starts at 64 and
    // the version at 128.
    login.clientId = std::string(100, 'x');
    login.clientHostName = "host";
    login.version = {6, 0, 2};
    const auto bytes = login.encode();
    ASSERT_EQ(bytes.size(), 132u);
    EXPECT_EQ(bytes[62], 'x');
    EXPECT_EQ(bytes[63], 0) << "an id is cut to 63 bytes and a zero";
    EXPECT_EQ(bytes[64], 'h');
    EXPECT_EQ(bytes[128], 6);
    EXPECT_EQ(bytes[130], 2);
    auto parsed = FakeLogin::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->clientId, std::string(63, 'x'));
    EXPECT_EQ(parsed->clientHostName, "host");
    // One byte less than the 132 of a full login is refused, not parsed in part.
    EXPECT_FALSE(FakeLogin::parse(std::vector<std::uint8_t>(131)));
}

// ---------------------------------------------------------------- handlers

TEST_F(FakeServerTest, PingsAreAnsweredUnlessTurnedOff)
{
    for (bool answer : {true, false}) {
        FakeServer::Options options;
        options.answerPings = answer;
        FakeServer server(options);
        // A marker answer shows what came before it.
        server.setHandler(MSG_REQUEST_SERVER_TEXT, [](FakeServer::Session& s, const FakeMessage&) {
            FakeMessage text;
            text.type = MSG_SERVER_TEXT;
            s.send(text);
        });
        ASSERT_TRUE(server.start());
        auto t = connectTo(server);
        ASSERT_TRUE(sendHeaderOnly(*t, MSG_PING));
        // Sent after the ping, so a ping answer would arrive first. With pings turned off the read
        // still gets a message and need not rely on a time-out to prove that nothing came.
        ASSERT_TRUE(sendHeaderOnly(*t, MSG_REQUEST_SERVER_TEXT));
        MessagePtr m = read(*t);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->type(), answer ? MSG_PING_ACK : MSG_SERVER_TEXT);
    }
}

TEST_F(FakeServerTest, ServerPingReachesTheClientAndItsAnswerIsDecoded)
{
    FakeServer server;
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);
    ASSERT_TRUE(server.waitForSessions(1, 10s));
    ASSERT_TRUE(server.sendServerPing(1));
    MessagePtr ping = read(*t);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->type(), MSG_SERVER_PING);

    MessagePtr ack = allocateMessage(MSG_SERVER_PING_ACK, 4);
    ack->payload()[0] = 0x78;
    ack->payload()[3] = 0x65;
    ASSERT_TRUE(t->sendMsg(*ack, false));
    auto got = server.waitFor(kFakeServerPingAck, 10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(parseServerPingAck(got->message.payload), 0x65000078u);
}

TEST_F(FakeServerTest, HandlersCanBeReplacedAndRemoved)
{
    FakeServer server;
    server.setHandler(MSG_USE_DEVICE, [](FakeServer::Session& s, const FakeMessage& m) {
        FakeMessage ack;
        ack.type = MSG_DEVICE_BIND_ACK;
        ack.address = m.address;
        ack.payload = {0};
        s.send(ack);
    });
    server.setHandler(kFakeLogin, nullptr);
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);
    ASSERT_TRUE(t->sendMsg(*allocateMessage(MSG_LOGIN, 132), false));
    MessagePtr use = allocateMessage(MSG_USE_DEVICE, 0);
    use->setAddress(42);
    ASSERT_TRUE(t->sendMsg(*use, false));
    MessagePtr m = read(*t);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), MSG_DEVICE_BIND_ACK) << "no hello came first";
    EXPECT_EQ(m->address(), 42u);
    EXPECT_TRUE(server.handler(kFakeClientReady)) << "other defaults stay";
}

// ---------------------------------------------------------------- misbehaviour

TEST_F(FakeServerTest, MisbehavingServersEndTheReadAsTheFramingSays)
{
    using M = FakeServer::Misbehaviour;
    struct Case {
        const char* what;
        M mode;
        Transport::ReadStatus status;
        const char* logged;
    };
    const Case cases[] = {
        {"garbage", M::Garbage, Transport::ReadStatus::Corrupt, "Data stream corruption, compressedSize=4022250974"},
        {"oversize frame", M::OversizeFrame, Transport::ReadStatus::Corrupt,
         "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"truncated hello", M::TruncatedHello, Transport::ReadStatus::Truncated,
         "Connection 1 remotely disconnected gracefully (rx)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        FakeServer::Options options;
        options.misbehaviour = c.mode;
        FakeServer server(options);
        ASSERT_TRUE(server.start());
        auto t = connectTo(server);
        ASSERT_TRUE(t->sendMsg(*allocateMessage(MSG_LOGIN, 132), false));
        Transport::ReadStatus status;
        EXPECT_EQ(t->readMsg(&status), nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(log.countContaining(c.logged), 1u);
    }
}

TEST_F(FakeServerTest, WrongProtocolVersionIsSentAsConfigured)
{
    FakeServer::Options options;
    options.hello.protocolVersion = 7;
    FakeServer server(options);
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);
    ASSERT_TRUE(t->sendMsg(*allocateMessage(MSG_LOGIN, 132), false));
    MessagePtr hello = read(*t);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->payload()[0], 7);
}

TEST_F(FakeServerTest, SilentServerRecordsButNeverAnswers)
{
    FakeServer::Options options;
    options.misbehaviour = FakeServer::Misbehaviour::Silence;
    FakeServer server(options);
    ASSERT_TRUE(server.start());
    auto t = connectTo(server);
    std::promise<MessagePtr> got;
    std::thread reader([&] { got.set_value(t->readMsg()); });
    ASSERT_TRUE(t->sendMsg(*allocateMessage(MSG_LOGIN, 132), false));
    ASSERT_TRUE(sendHeaderOnly(*t, MSG_PING));
    ASSERT_TRUE(server.waitFor(MSG_PING, 10s));
    EXPECT_EQ(server.count(MSG_LOGIN), 1u);
    t->close();
    reader.join();
    EXPECT_EQ(got.get_future().get(), nullptr) << "nothing came before the close";
}

// ---------------------------------------------------------------- the program

TEST_F(FakeServerTest, ProgramServesUntilTerminated)
{
    char dir[] = "/tmp/bc-fake-server-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string portFile = std::string(dir) + "/port";
    Subprocess program;
    ASSERT_TRUE(
        program.start({BC_BINARY_DIR "/tests/fake_server", "--listen", "127.0.0.1", "--listen", "::1", "--port-file",
                       portFile, "--server-name", "Program Server", "--device", "1d6b:0002:7:Root Hub:2"}));
    // The program renames the finished port file into place: wait for that.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir, IN_MOVED_TO), 0);
    int port = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile);
        if (in >> port)
            break;
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 1000) > 0) {
            char events[4096];
            (void)!::read(watch, events, sizeof events);
        }
    }
    ::close(watch);
    ASSERT_GT(port, 0);

    TCPTransport t(-1, nullptr, "::1", port, false);
    t.setConnection(&owner);
    ASSERT_EQ(t.connect(), "");
    ASSERT_TRUE(t.sendMsg(*allocateMessage(MSG_LOGIN, 132), false));
    MessagePtr hello = read(t);
    ASSERT_TRUE(hello);
    const std::vector<std::uint8_t> p(hello->payload().begin(), hello->payload().end());
    EXPECT_EQ(textAt(p, 1, 128), "Program Server");
    ASSERT_TRUE(sendHeaderOnly(t, MSG_CLIENT_READY));
    MessagePtr device = read(t);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->type(), MSG_DEVICE_EVENT);
    EXPECT_EQ(device->payload()[0], 0x6b);
    EXPECT_EQ(device->payload()[132], 7);
    EXPECT_EQ(device->payload()[136], 2);
    t.close();

    program.signal(SIGTERM);
    const ProcessResult result = program.wait(20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("LISTENING " + std::to_string(port)), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("RECV session=1 type=0 address=0 length=132"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("RECV session=1 type=9"), std::string::npos) << result.out;
    std::remove(portFile.c_str());
    rmdir(dir);
}

} // namespace
