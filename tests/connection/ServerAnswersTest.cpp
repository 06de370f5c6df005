// Server notices and the answers to requests: each becomes its one event
// with the fields read from the payload and from the receiving connection.

#include <string>

#include "ProtocolHandlerHarness.h"
#include "base/ByteWriter.h"
#include "events/AvailableGadgetsPayload.h"
#include "events/EventIds.h"
#include "events/ListReverseClientsAckPayload.h"
#include "events/MessageBoxEvent.h"
#include "events/PortPowerControlAckPayload.h"
#include "events/QuafliedAddressTimePayload.h"
#include "events/RemoteExecResponse.h"
#include "events/ServerConfigChangedEvent.h"
#include "events/StartServerAdminPayload.h"
#include "support/FakeLayouts.h"

namespace {

// Turns text into a payload, by default with the zero byte that ends a text on the wire.
std::vector<std::uint8_t> bytes(const std::string& s, bool zero = true)
{
    std::vector<std::uint8_t> v(s.begin(), s.end());
    if (zero)
        v.push_back(0);
    return v;
}

// Each test starts with one handler on one connection, whose id is 1. The tests deliver raw
// message types by number and then look at the recorded events.
class ServerAnswersTest : public ProtocolHandlerFixture {
protected:
    void SetUp() override { makeHandler(); }
    // Draining after the delivery lets the events reach the recorder, so a test can read them as
    // soon as this returns.
    void handle(std::uint8_t type, std::uint32_t address, const std::vector<std::uint8_t>& payload)
    {
        deliver(type, address, payload);
        drain();
    }
};

} // namespace

TEST_F(ServerAnswersTest, ServerErrorShowsTheKeysTextWithHostAndPort)
{
    // The payload is a key. A known key is replaced by its text, an unknown one is shown as it
    // came, and both get the connection's host and port appended in brackets.
    handle(24, 0, bytes("ERROR_CHECKING_FOR_UPDATE"));
    handle(24, 0, bytes("NO_SUCH_KEY_IN_THE_TABLE"));
    ASSERT_EQ(eventCount(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX), 2u);
    auto box = payloadOf<MessageBoxEvent>(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, 0);
    EXPECT_EQ(box.message, "There was an error checking for updates. (server-a.example:7575)");
    EXPECT_EQ(box.style, 0x804);
    box = payloadOf<MessageBoxEvent>(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, 1);
    EXPECT_EQ(box.message, "NO_SUCH_KEY_IN_THE_TABLE (server-a.example:7575)");
}

// Text from the server may hold percent signs. If it were used as a format string, %s or %n would
// read or write through arguments that do not exist, so it must come out unchanged in both kinds
// of message box.
TEST_F(ServerAnswersTest, ServerTextIsNeverAFormat)
{
    handle(24, 0, bytes("%s%n%x"));
    // The first 32 bytes of a notice are not shown, so they are filled with percent signs too and
    // the text proper starts at byte 32.
    handle(45, 0, [] {
        auto v = std::vector<std::uint8_t>(32, '%');
        auto t = bytes("%s %d %n");
        v.insert(v.end(), t.begin(), t.end());
        return v;
    }());
    EXPECT_EQ(payloadOf<MessageBoxEvent>(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX).message,
              "%s%n%x (server-a.example:7575)");
    EXPECT_EQ(payloadOf<MessageBoxEvent>(EVENT_DISPLAY_SINGLE_MESSAGE_BOX).message, "%s %d %n");
}

TEST_F(ServerAnswersTest, NoticeShowsOnlyTheTextAfterItsFirst32Bytes)
{
    // The filler is not zero, so a handler that started reading too early would show it in the
    // message.
    std::vector<std::uint8_t> payload(32, 0xee);
    const auto text = bytes("Server restarts at noon");
    payload.insert(payload.end(), text.begin(), text.end());
    handle(45, 0, payload);
    ASSERT_EQ(eventCount(EVENT_DISPLAY_SINGLE_MESSAGE_BOX), 1u);
    const auto box = payloadOf<MessageBoxEvent>(EVENT_DISPLAY_SINGLE_MESSAGE_BOX);
    EXPECT_EQ(box.message, "Server restarts at noon");
    EXPECT_EQ(box.style, 0x804);
}

TEST_F(ServerAnswersTest, ConfigurationChangeReadsTheRendezvousFieldsOnlyWhenPresent)
{
    FakeConfigChange c;
    c.serverName = "Lab server";
    c.interfaceName = "enp3s0";
    c.skyReachAvailable = true;
    c.skyReachEnabled = true;
    c.skyReachId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    c.skyReachPin = {0x31, 0x32, 0x33, 0x34};
    c.skyReachAuthorized = -1;
    // The two texts end at 128 + 37 = 165. From 187 bytes on the two flags and the id are read,
    // from 192 also the pin and the authorization. 186 and 191 lie one byte below these steps, and
    // 300 shows that a longer payload is accepted.
    for (std::size_t length : {165u, 186u, 187u, 191u, 192u, 300u}) {
        SCOPED_TRACE(length);
        c.payloadLength = length;
        // payloadOf without an index gives the first recorded event, so without this every round
        // would check the event of the first length again.
        recorder_.clear();
        handle(41, 0, c.encode());
        const auto e = payloadOf<ServerConfigChangedEvent>(EVENT_SERVER_CONFIG_CHANGED);
        EXPECT_EQ(e.connectionId, 1);
        EXPECT_EQ(e.serverName, "Lab server");
        EXPECT_EQ(e.interfaceName, "enp3s0");
        const bool flags = length >= 187, pin = length >= 192;
        EXPECT_EQ(e.skyReachAvailable, flags);
        EXPECT_EQ(e.skyReachEnabled, flags);
        EXPECT_EQ(e.skyReachId, flags ? c.skyReachId : decltype(c.skyReachId){});
        EXPECT_EQ(e.skyReachPin, pin ? c.skyReachPin : decltype(c.skyReachPin){});
        // The value is signed: -1 must come back as -1. When the payload is too short to hold it,
        // it stays 0.
        EXPECT_EQ(e.skyReachAuthorized, pin ? -1 : 0);
    }

    // An empty name is passed on as empty; nothing is put in its place.
    c.serverName = "";
    c.payloadLength = 192;
    recorder_.clear();
    handle(41, 0, c.encode());
    EXPECT_EQ(payloadOf<ServerConfigChangedEvent>(EVENT_SERVER_CONFIG_CHANGED).serverName, "");
}

TEST_F(ServerAnswersTest, ConfigurationTextsStopAtTheirFields)
{
    std::vector<std::uint8_t> payload(192, 0);
    // The name fills all its 128 bytes and has no zero to end it, so only the field's size can
    // stop the read before the 'i' that follows. In the same way 41 bytes of 'i' must give a text
    // of 37.
    std::fill(payload.begin(), payload.begin() + 128, 'n');
    std::fill(payload.begin() + 128, payload.begin() + 169, 'i'); // also runs into the unused bytes
    handle(41, 0, payload);
    const auto e = payloadOf<ServerConfigChangedEvent>(EVENT_SERVER_CONFIG_CHANGED);
    EXPECT_EQ(e.serverName, wxString(std::string(128, 'n')));
    EXPECT_EQ(e.interfaceName, wxString(std::string(37, 'i')));
}

TEST_F(ServerAnswersTest, PortPowerAnswer)
{
    ByteWriter w;
    // Sent as fd ff ff ff and read back as a signed result. The address comes from the message
    // header, the connection id from the connection that received it.
    w.u32le(static_cast<std::uint32_t>(-3));
    handle(49, 0x0c, w.take());
    const auto p = payloadOf<PortPowerControlAckPayload>(EVENT_PORT_POWER_CONTROL_ACK);
    EXPECT_EQ(p.address, 0x0cu);
    EXPECT_EQ(p.connectionId, 1);
    EXPECT_EQ(p.result, -3);
}

TEST_F(ServerAnswersTest, DeviceTimesAndDeviceTime)
{
    // The eight bytes are one little-endian 64-bit number: 1 + 2 * 4294967296 = 8589934593.
    handle(82, 4, {1, 0, 0, 0, 2, 0, 0, 0});
    auto p = payloadOf<QuafliedAddressTimePayload>(EVENT_DEVICE_TIMES);
    EXPECT_EQ(p.time, 8589934593LL);
    EXPECT_EQ(p.address, 4u);
    EXPECT_EQ(p.connectionId, 1);

    // This answer has only four bytes and is widened with its sign; without the sign the time
    // would be 4294967295 instead of -1.
    handle(86, 5, {0xff, 0xff, 0xff, 0xff});
    p = payloadOf<QuafliedAddressTimePayload>(EVENT_DEVICE_TIME);
    EXPECT_EQ(p.time, -1);
    EXPECT_EQ(p.address, 5u);

    handle(82, 4, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(payloadOf<QuafliedAddressTimePayload>(EVENT_DEVICE_TIMES, 1).time, -1);
}

TEST_F(ServerAnswersTest, AvailableGadgetsCarryTheirRecords)
{
    ByteWriter w;
    // The count comes first, then 130 bytes for each record, so two records take 260 bytes. The
    // count's own four bytes are not part of records.
    w.u32le(2);
    for (int i = 0; i < 260; ++i)
        w.u8(static_cast<std::uint8_t>(i));
    handle(90, 0x0e, w.take());
    const auto p = payloadOf<AvailableGadgetsPayload>(EVENT_AVAILABLE_GADGETS);
    EXPECT_EQ(p.count(), 2u);
    ASSERT_EQ(p.records.size(), 260u);
    // The byte pattern wraps at 256, so the last byte is 259 - 256 = 3.
    EXPECT_EQ(p.records[259], static_cast<std::uint8_t>(259));
    EXPECT_EQ(p.address, 0x0eu);
    EXPECT_EQ(p.connectionId, 1);

    // Bytes beyond the count's records are not taken.
    ByteWriter more;
    // One record is announced but 200 bytes follow; the count decides and 130 are taken.
    more.u32le(1).zeros(200);
    handle(90, 0, more.take());
    EXPECT_EQ(payloadOf<AvailableGadgetsPayload>(EVENT_AVAILABLE_GADGETS, 1).records.size(), 130u);
}

TEST_F(ServerAnswersTest, OpaqueAnswersAreCopied)
{
    // The zero bytes inside would cut the data short if it were handled as text.
    const std::vector<std::uint8_t> blob = {0, 1, 0, 0xff, 0x7f};
    handle(55, 0, blob);
    handle(57, 0, blob);
    // An empty answer is still an answer: it posts its own event, found at index 1 below, with a
    // length of 0.
    handle(55, 0, {});
    const auto admin = payloadOf<StartServerAdminPayload>(EVENT_START_SERVER_ADMIN);
    EXPECT_EQ(admin.data, blob);
    EXPECT_EQ(admin.length(), 5u);
    EXPECT_EQ(admin.connectionId, 1u);
    // The server's text is not in the payload; it comes from the connection, as the serial does
    // for the list of reverse clients.
    EXPECT_EQ(admin.serverText, "Server A");
    EXPECT_EQ(payloadOf<RemoteExecResponse>(EVENT_REMOTE_EXEC_RESPONSE).data, blob);
    EXPECT_EQ(payloadOf<StartServerAdminPayload>(EVENT_START_SERVER_ADMIN, 1).length(), 0u);
}

TEST_F(ServerAnswersTest, ReverseClientListAndServerText)
{
    handle(65, 0, bytes("10.0.0.1:7573,10.0.0.2:7573"));
    const auto list = payloadOf<ListReverseClientsAckPayload>(EVENT_REVERSE_CLIENTS_LIST);
    EXPECT_EQ(list.serverSerial, "SERIAL-A");
    EXPECT_EQ(list.clients, "10.0.0.1:7573,10.0.0.2:7573");

    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // the e would become part of \x9f.
    handle(79, 0,
           bytes("Gr\xc3\xbc\xc3\x9f"
                 "e"));
    ASSERT_EQ(eventCount(EVENT_SERVER_TEXT), 1u);
    // The text travels in the event's own string, not in a payload object.
    EXPECT_EQ(events(EVENT_SERVER_TEXT)[0]->GetString(), wxString::FromUTF8("Grüße"));
}

TEST_F(ServerAnswersTest, CallbackPostsNothingWhateverItsHeaderHolds)
{
    // Built by hand because handle() sets only type, address and payload, while here every header
    // field is filled.
    FakeMessage m;
    m.type = 60;
    m.timeout = 0xffffffff;
    m.requestId = 0xffffffff;
    m.context = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    m.callback = {1, 2, 3, 4, 5, 6, 7, 8};
    m.address = 0xffffffff;
    m.payload = {1, 2, 3};
    deliver(m);
    drain();
    EXPECT_EQ(recorder_.size(), 1u) << "only the sync marker";
}

TEST_F(ServerAnswersTest, AnswersNobodyAskedForStillProduceTheirEvents)
{
    // No request goes out in this test. The handler does not match an answer to a request, so both
    // events must appear all the same.
    link().clearSent();
    handle(49, 1, {0, 0, 0, 0});
    handle(79, 0, bytes("unasked"));
    EXPECT_EQ(eventCount(EVENT_PORT_POWER_CONTROL_ACK), 1u);
    EXPECT_EQ(eventCount(EVENT_SERVER_TEXT), 1u);
}
