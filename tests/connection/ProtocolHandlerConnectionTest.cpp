// The protocol handler inside a real connection to the fake server over
// loopback: the server's device records reach the program with the hello's
// fields, a use request reaches the server and its answer reaches the bridge,
// a configuration change renames the records that follow, and requests carry
// the transport's address and the hello's version.

#include "ConnectionFixture.h"

#include "base/ByteWriter.h"
#include "connection/ProtocolHandler.h"
#include "events/BindAckEvent.h"
#include "events/DeviceEvent.h"
#include "events/IgnoreDevicePayload.h"
#include "events/MessageBoxEvent.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RenameServerByHostnamePortEvent.h"
#include "support/RecordingClientDriver.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using State = ConnectionEvent;

class ProtocolHandlerConnectionTest : public ConnectionFixture {
protected:
    // The bridge stand-in goes before the base class closes the
    // connections: close them first when a test stopped early.
    ~ProtocolHandlerConnectionTest() override
    {
        for (auto& [id, c] : connections)
            if (c && lastEvent(id).state != State::STATE_CLOSED)
                close(id);
    }

    // A server with two devices, one in the oldest record form; connection 1 to it, handed over.
    void connect(FakeServer::Options o = FakeServer::Options())
    {
        if (o.devices.empty()) {
            FakeDevice a;
            a.address = 0x10;
            a.vendor = "Acme";
            a.product = "Scanner";
            a.deviceState = 1;
            FakeDevice b;
            b.address = 0x11;
            b.product = "Old record";
            b.payloadLength = 226;
            o.devices = {a, b};
        }
        startServer(o);
        connectTo(1, "127.0.0.1", server->port(), "127.0.0.1");
        ASSERT_TRUE(waitForState(1, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED));
        ASSERT_TRUE(server->waitForSessions(1, 5s));
    }

    std::vector<DeviceEvent> records() const
    {
        std::vector<DeviceEvent> out;
        for (std::size_t i = 0; i < recorder.size(); ++i) {
            DeviceEvent d;
            if (recorder.at(i).GetId() == EVENT_DEVICE_STATE && recorder.payload(i, d))
                out.push_back(d);
        }
        return out;
    }

    bool waitForRecords(std::size_t n)
    {
        return TestEventLoop::pumpUntil([&] { return records().size() >= n; });
    }

    RecordingClientDriver bridge;
    EventRecorder answers{EVENT_BIND_ACK, EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX};
};

} // namespace

TEST_F(ProtocolHandlerConnectionTest, DeviceRecordsFromTheServerReachTheProgram)
{
    FakeServer::Options o;
    o.hello.serverName = "Rack 7";
    o.hello.serverSerial = "SN-7";
    o.hello.interfaceName = "eth3";
    connect(o);
    // The server sends its records in answer to MSG_CLIENT_READY.
    ASSERT_TRUE(waitForRecords(2));
    const auto r = records();
    EXPECT_EQ(r[0].address, 0x10u);
    EXPECT_EQ(r[0].vendor, "Acme");
    EXPECT_EQ(r[0].product, "Scanner");
    EXPECT_EQ(r[0].state, 1);
    EXPECT_EQ(r[0].deviceSerial, "SERIAL-1");
    EXPECT_EQ(r[1].address, 0x11u);
    EXPECT_EQ(r[1].product, "Old record");
    EXPECT_EQ(r[1].deviceSerial, "") << "the oldest record has no serial";
    for (const DeviceEvent& d : r) {
        EXPECT_EQ(d.connectionId, 1);
        EXPECT_EQ(d.serverSerial, "SN-7");
        EXPECT_EQ(d.serverName, "Rack 7");
        EXPECT_EQ(d.serverInterfaceName, "eth3");
        EXPECT_EQ(d.connectionUUID, o.hello.uuid);
    }
    ASSERT_TRUE(close(1));
}

TEST_F(ProtocolHandlerConnectionTest, UseRequestReachesTheServerAndItsAnswerTheBridge)
{
    bridgeSlot.publish(&bridge);
    connect();
    QualifiedAddressPayload use;
    use.address = 0x10;
    use.connectionId = 1;
    queuePayload(EVENT_PERFORM_USE_DEVICE, use);
    TestEventLoop::pumpEvents();
    const auto request = server->waitFor(kFakeUseDevice, 5s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->message.address, 0x10u);
    EXPECT_TRUE(request->message.payload.empty());

    FakeMessage ack;
    ack.type = 39;
    ack.address = 0x10;
    ByteWriter w;
    w.u32le(1).u8(2).zeros(18);
    ack.payload = w.take();
    ASSERT_TRUE(server->send(1, ack));
    ASSERT_TRUE(answers.waitFor(EVENT_BIND_ACK));
    BindAckEvent e;
    ASSERT_TRUE(answers.payload(0, e));
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.address, 0x10u);
    ASSERT_TRUE(bridge.waitForAnswers(1));
    EXPECT_EQ(bridge.answers()[0].bytes, FakeCodec::encodeMessage(ack));
    EXPECT_EQ(bridge.answers()[0].connectionId, 1);
    ASSERT_TRUE(close(1));
}

TEST_F(ProtocolHandlerConnectionTest, ConfigurationChangeRenamesTheRecordsThatFollow)
{
    connect();
    ASSERT_TRUE(waitForRecords(2));
    FakeConfigChange change;
    change.serverName = "Renamed rack";
    FakeMessage m;
    m.type = 41;
    m.payload = change.encode();
    ASSERT_TRUE(server->send(1, m));
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return lastEvent(1).serverName == "Renamed rack"; }));
    ASSERT_TRUE(server->sendDevices(1));
    ASSERT_TRUE(waitForRecords(4));
    EXPECT_EQ(records()[3].serverName, "Renamed rack");
    ASSERT_TRUE(close(1));
}

TEST_F(ProtocolHandlerConnectionTest, ServerErrorNamesTheTransportsHostAndPort)
{
    connect();
    FakeMessage m;
    m.type = 24;
    const std::string key = "NO_SUCH_KEY";
    m.payload.assign(key.begin(), key.end());
    ASSERT_TRUE(server->send(1, m));
    ASSERT_TRUE(answers.waitFor(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX));
    MessageBoxEvent box;
    ASSERT_TRUE(answers.payload(0, box));
    EXPECT_EQ(box.message, wxString::Format("NO_SUCH_KEY (127.0.0.1:%d)", int(server->port())));
    ASSERT_TRUE(close(1));
}

TEST_F(ProtocolHandlerConnectionTest, RequestsFollowTheHellosVersionAndTheTransportsAddress)
{
    FakeServer::Options o;
    o.hello.major = 2;
    o.hello.minor = 4;
    o.hello.revision = 2;
    o.hello.hostname = "rack7.lan";
    connect(o);
    IgnoreDevicePayload ignore;
    ignore.connectionId = 1;
    queuePayload(EVENT_SEND_IGNORE_DEVICE, ignore);
    // Renamed through the numeric peer address, beside a hello host name.
    RenameServerByHostnamePortEvent rename;
    rename.hostname = "127.0.0.1";
    rename.port = server->port();
    rename.newName = "By address";
    queuePayload(EVENT_RENAME_SERVER_BY_HOST_PORT, rename);
    TestEventLoop::pumpEvents();
    const auto renamed = server->waitFor(kFakeRenameServer, 5s);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(std::string(renamed->message.payload.begin(), renamed->message.payload.end()), "By address");
    // Requests reach the server in the order they were handled: the
    // refused one was never sent.
    EXPECT_EQ(server->count(kFakeIgnoreDevice), 0u);
    ASSERT_TRUE(answers.waitFor(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX));
    MessageBoxEvent box;
    ASSERT_TRUE(answers.payload(0, box));
    EXPECT_TRUE(box.message.EndsWith("2.4.2"));
    ASSERT_TRUE(close(1));
}
