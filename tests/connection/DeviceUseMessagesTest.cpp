// The protocol side of using a device: bind and unbind answers and what they
// become, answers that nobody asked for, the "use now" messages, the release
// request, and the two rewrites of device answers on their way to the bridge
// (packed isochronous answers, USB Attached SCSI offered to a server that
// cannot carry it).

#include <cstring>
#include <optional>

#include "ProtocolHandlerHarness.h"
#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/ProtocolMessage.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/BindAckEvent.h"
#include "events/DeviceEvent.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "events/QualifiedAddressPayload.h"
#include "events/UnbindAckEvent.h"
#include "support/FakeLayouts.h"

namespace {

constexpr std::uint8_t kBindAck = 39;
constexpr std::uint8_t kUnbindAck = 7;
constexpr std::uint8_t kCtrlAck = 14;
constexpr std::uint8_t kIsoAck = 37;
constexpr std::uint8_t kIsoAckV2 = 76;

std::vector<std::uint8_t> i32(std::int32_t v)
{
    ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(v));
    return w.take();
}

class DeviceUseMessagesTest : public ProtocolHandlerFixture {
protected:
    void SetUp() override
    {
        makeHandler();
        installBridge();
    }

    void askToUse(std::uint32_t address)
    {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = 1;
        post(EVENT_PERFORM_USE_DEVICE, p);
    }

    void sendPassword(std::uint32_t address, const char* password)
    {
        AddressConnIdStringPayload p;
        p.address = address;
        p.connectionId = 1;
        p.string = password;
        post(EVENT_SEND_DEVICE_PASSWORD, p);
    }

    // A bind answer: result, speed 2, an 18-byte device descriptor.
    static std::vector<std::uint8_t> bindAnswer(std::int32_t result)
    {
        ByteWriter w;
        w.u32le(static_cast<std::uint32_t>(result)).u8(2);
        for (std::uint8_t i = 0; i < 18; ++i)
            w.u8(i);
        return w.take();
    }

    std::size_t answersAtBridge() { return bridge_.answers().size(); }

    // Makes address one of this connection's single-configuration mass-storage devices.
    void reportMassStorage(std::uint32_t address)
    {
        FakeDevice d;
        d.address = address;
        d.deviceState = 1;
        d.numConfigurations = 1;
        d.firstInterfaceClass = 8;
        deliver(kFakeDeviceEvent, 0, d.encode());
        drain();
        ASSERT_TRUE(ProtocolHandlerInternals::isMassStorageAddress(handler(), address));
    }
};

} // namespace

TEST_F(DeviceUseMessagesTest, BindResultsMapToAnswerCodes)
{
    const std::pair<std::int32_t, std::int32_t> cases[] = {{1, 0},  {-1, 1}, {-7, 6},         {-8, 7},
                                                           {-9, 8}, {0, 4},  {2, 4},          {-4, 4},
                                                           {-5, 4}, {-2, 4}, {0x7fffffff, 4}, {INT32_MIN, 4}};
    std::uint32_t address = 100;
    for (const auto& [server, mapped] : cases) {
        SCOPED_TRACE(server);
        ++address;
        askToUse(address);
        deliver(kBindAck, address, bindAnswer(server));
        drain();
        const auto ack = payloadOf<BindAckEvent>(EVENT_BIND_ACK, eventCount(EVENT_BIND_ACK) - 1);
        EXPECT_EQ(ack.address, address);
        EXPECT_EQ(ack.connectionId, 1);
        EXPECT_EQ(ack.result, mapped);
    }
    EXPECT_EQ(eventCount(EVENT_BIND_ACK), std::size(cases));
    EXPECT_EQ(eventCount(EVENT_DEFER_DEVICE_USE), 0u);
    // Only the success reached the bridge.
    EXPECT_EQ(answersAtBridge(), 1u);
}

TEST_F(DeviceUseMessagesTest, SuccessfulBindGoesToTheBridgeUnchanged)
{
    askToUse(7);
    FakeMessage m;
    m.type = kBindAck;
    m.address = 7;
    m.payload = bindAnswer(1);
    const auto bytes = FakeCodec::encodeMessage(m);
    handler().queueMsg(copyMessage(bytes));
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    EXPECT_EQ(bridge_.answers()[0].bytes, bytes);
    EXPECT_EQ(bridge_.answers()[0].connectionId, 1);
}

TEST_F(DeviceUseMessagesTest, SuccessfulBindWithoutABridgeIsReportedAndFreed)
{
    bridgeSlot_.withdraw();
    askToUse(7);
    deliver(kBindAck, 7, bindAnswer(1));
    drain();
    EXPECT_EQ(payloadOf<BindAckEvent>(EVENT_BIND_ACK).result, 0);
    EXPECT_EQ(answersAtBridge(), 0u);
}

TEST_F(DeviceUseMessagesTest, DeferGivesOnlyTheDeferEvent)
{
    askToUse(9);
    deliver(kBindAck, 9, bindAnswer(-6));
    drain();
    EXPECT_EQ(eventCount(EVENT_BIND_ACK), 0u);
    ASSERT_EQ(eventCount(EVENT_DEFER_DEVICE_USE), 1u);
    const auto p = payloadOf<QualifiedAddressPayload>(EVENT_DEFER_DEVICE_USE);
    EXPECT_EQ(p.address, 9u);
    EXPECT_EQ(p.connectionId, 1);
    EXPECT_EQ(answersAtBridge(), 0u);
}

TEST_F(DeviceUseMessagesTest, BindAnswerThatNoUseRequestAskedForIsDroppedWithALogLine)
{
    LogCapture logs;
    // Never asked: a server must not be able to attach devices on its own.
    deliver(kBindAck, 3, bindAnswer(1));
    // Asked for another device.
    askToUse(4);
    deliver(kBindAck, 5, bindAnswer(1));
    // Asked once, answered twice.
    deliver(kBindAck, 4, bindAnswer(1));
    deliver(kBindAck, 4, bindAnswer(1));
    drain();
    TestEventLoop::pumpEvents();
    ASSERT_EQ(eventCount(EVENT_BIND_ACK), 1u);
    EXPECT_EQ(payloadOf<BindAckEvent>(EVENT_BIND_ACK).address, 4u);
    EXPECT_EQ(answersAtBridge(), 1u);
    EXPECT_EQ(logs.countContaining("was not sent"), 3u);

    // Two requests for one device get two answers.
    askToUse(6);
    askToUse(6);
    deliver(kBindAck, 6, bindAnswer(-9));
    deliver(kBindAck, 6, bindAnswer(1));
    drain();
    EXPECT_EQ(eventCount(EVENT_BIND_ACK), 3u);
    EXPECT_EQ(answersAtBridge(), 2u);

    // A use request of another connection does not count for this one.
    QualifiedAddressPayload other;
    other.address = 8;
    other.connectionId = 2;
    post(EVENT_PERFORM_USE_DEVICE, other);
    deliver(kBindAck, 8, bindAnswer(1));
    drain();
    EXPECT_EQ(eventCount(EVENT_BIND_ACK), 3u);
}

TEST_F(DeviceUseMessagesTest, UnbindResults)
{
    deliver(kUnbindAck, 12, i32(-1));
    drain();
    EXPECT_EQ(eventCount(EVENT_UNBIND_ACK), 0u);
    ASSERT_EQ(eventCount(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX), 1u);
    const auto box = payloadOf<MessageBoxEvent>(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    EXPECT_EQ(box.message, "There was an error unsharing this device");
    EXPECT_EQ(box.style, 0x204);
    EXPECT_EQ(answersAtBridge(), 0u);

    for (std::int32_t result : {0, 1, 0x7fffffff}) {
        deliver(kUnbindAck, 12, i32(result));
        drain();
        const auto ack = payloadOf<UnbindAckEvent>(EVENT_UNBIND_ACK, eventCount(EVENT_UNBIND_ACK) - 1);
        EXPECT_EQ(ack.address, 12u);
        EXPECT_EQ(ack.connectionId, 1);
        EXPECT_EQ(ack.result, result);
    }
    EXPECT_EQ(answersAtBridge(), 3u);
    EXPECT_EQ(bridge_.answers()[0].bytes[0], kUnbindAck);
}

TEST_F(DeviceUseMessagesTest, PasswordAcceptedAndGadgetMessagesAskToUseTheDeviceNow)
{
    const std::uint8_t junk[] = {1, 2, 3};
    sendPassword(0x21, "secret");
    deliver(67, 0x21, {});
    deliver(91, 0x22, junk);
    drain();
    ASSERT_EQ(eventCount(EVENT_USE_DEVICE), 2u);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(EVENT_USE_DEVICE, 0).address, 0x21u);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(EVENT_USE_DEVICE, 1).address, 0x22u);
    EXPECT_EQ(payloadOf<QualifiedAddressPayload>(EVENT_USE_DEVICE, 1).connectionId, 1);
}

// A password of ours is answered by a bind result (wrong: -8) or by an
// acceptance; either only for a password or use request outstanding.
TEST_F(DeviceUseMessagesTest, AnswersToAPasswordAreTakenOnlyWhenOneWasSent)
{
    LogCapture logs;
    deliver(67, 0x23, {});
    deliver(kBindAck, 0x23, bindAnswer(-8));
    drain();
    TestEventLoop::pumpEvents();
    EXPECT_EQ(eventCount(EVENT_USE_DEVICE), 0u);
    EXPECT_EQ(eventCount(EVENT_BIND_ACK), 0u);
    EXPECT_EQ(logs.countContaining("not sent"), 2u);

    askToUse(0x23);
    deliver(kBindAck, 0x23, bindAnswer(-7));
    sendPassword(0x23, "wrong");
    deliver(kBindAck, 0x23, bindAnswer(-8));
    sendPassword(0x23, "right");
    deliver(67, 0x23, {});
    drain();
    ASSERT_EQ(eventCount(EVENT_BIND_ACK), 2u);
    EXPECT_EQ(payloadOf<BindAckEvent>(EVENT_BIND_ACK, 0).result, BindAckEvent::RESULT_PASSWORD_REQUIRED);
    EXPECT_EQ(payloadOf<BindAckEvent>(EVENT_BIND_ACK, 1).result, BindAckEvent::RESULT_WRONG_PASSWORD);
    EXPECT_EQ(payloadOf<BindAckEvent>(EVENT_BIND_ACK, 1).connectionId, 1);
    EXPECT_EQ(eventCount(EVENT_USE_DEVICE), 1u);
}

TEST_F(DeviceUseMessagesTest, StopUsingTellsTheBridgeFirstThenAsksTheServer)
{
    link().clearSent();
    QualifiedAddressPayload p;
    p.address = 0x31;
    p.connectionId = 1;
    post(EVENT_PERFORM_STOP_USING_DEVICE, p);
    EXPECT_EQ(bridge_.unbound(), (std::vector<std::uint32_t>{0x31}));
    ASSERT_EQ(link().sentCount(), 1u);
    EXPECT_EQ(link().sent()[0].type, kFakeStopUsingDevice);

    bridgeSlot_.withdraw();
    post(EVENT_PERFORM_STOP_USING_DEVICE, p);
    EXPECT_EQ(link().sentCount(), 2u) << "sent without a bridge as well";
}

// ---- Isochronous answers in packed form ----

namespace {

struct IsoPacketSpec {
    std::uint32_t length;
    std::uint32_t actual;
    std::int32_t status;
};

// A V2 answer: the packed byte count, error count 1, start frame 0x99, the
// descriptors and each packet's actual bytes back to back (packet i filled
// with 0xA0 + i), then extra trailing bytes.
std::vector<std::uint8_t> isoV2(const std::vector<IsoPacketSpec>& packets,
                                std::optional<std::int32_t> packedOverride = std::nullopt, std::size_t trailing = 0)
{
    std::uint32_t packed = 0;
    for (const auto& p : packets)
        packed += p.actual;
    ByteWriter w;
    w.u32le(packedOverride ? static_cast<std::uint32_t>(*packedOverride) : packed);
    w.u32le(1).u32le(0x99);
    for (const auto& p : packets)
        w.u32le(p.length).u32le(p.actual).u32le(static_cast<std::uint32_t>(p.status));
    for (std::size_t i = 0; i < packets.size(); ++i)
        for (std::uint32_t k = 0; k < packets[i].actual; ++k)
            w.u8(static_cast<std::uint8_t>(0xa0 + i));
    w.zeros(trailing);
    return w.take();
}

} // namespace

TEST_F(DeviceUseMessagesTest, PackedIsochronousAnswerIsSpreadIntoItsSlots)
{
    // Three packets of 8 bytes holding 3, 8 and 5 bytes: 16 packed bytes, 64 payload bytes.
    const auto payload = isoV2({{8, 3, 0}, {8, 8, 0}, {8, 5, -18}});
    ASSERT_EQ(payload.size(), 64u);
    FakeMessage in;
    in.type = kIsoAckV2;
    in.requestId = 0x4242;
    in.address = 3;
    in.payload = payload;
    deliver(in);
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    FakeMessage out;
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[0].bytes, out));
    EXPECT_EQ(out.type, kIsoAck);
    EXPECT_EQ(out.requestId, 0x4242u);
    EXPECT_EQ(out.address, 3u);
    ASSERT_EQ(out.payload.size(), 72u);
    // Fixed part and descriptors unchanged; offset 0 still holds the packed count.
    EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 48, out.payload.begin()));
    const std::uint8_t* data = out.payload.data() + 48;
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + 3), std::vector<std::uint8_t>(3, 0xa0));
    EXPECT_EQ(std::vector<std::uint8_t>(data + 8, data + 16), std::vector<std::uint8_t>(8, 0xa1));
    EXPECT_EQ(std::vector<std::uint8_t>(data + 16, data + 21), std::vector<std::uint8_t>(5, 0xa2));
}

TEST_F(DeviceUseMessagesTest, IsochronousAnswersWithOneOrNoPacketOrAnError)
{
    // One packet: retyped and resized only.
    auto one = isoV2({{16, 10, 0}});
    deliver(kIsoAckV2, 1, one);
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    FakeMessage out;
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[0].bytes, out));
    EXPECT_EQ(out.type, kIsoAck);
    ASSERT_EQ(out.payload.size(), 12u + 12u + 16u);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), out.payload.begin()));

    // No whole descriptor: a 12-byte answer of type 37.
    auto none = isoV2({}, 0, 11);
    deliver(kIsoAckV2, 1, none);
    ASSERT_TRUE(bridge_.waitForAnswers(2));
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[1].bytes, out));
    EXPECT_EQ(out.type, kIsoAck);
    EXPECT_EQ(out.payload, std::vector<std::uint8_t>(none.begin(), none.begin() + 12));

    // A negative result: type 37, bytes unchanged.
    auto error = isoV2({{8, 0, 0}, {8, 0, 0}}, -71);
    deliver(kIsoAckV2, 1, error);
    ASSERT_TRUE(bridge_.waitForAnswers(3));
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[2].bytes, out));
    EXPECT_EQ(out.type, kIsoAck);
    EXPECT_EQ(out.payload, error);
}

// An out transfer's answer reports what the device took in each packet but
// carries no data (packed count 0): it is retyped with its descriptors and
// no data area, not refused as malformed.
TEST_F(DeviceUseMessagesTest, OutAnswerWithoutDataKeepsItsPacketsAndNoDataArea)
{
    ByteWriter w;
    w.u32le(0).u32le(0).u32le(0x99);
    w.u32le(192).u32le(192).u32le(0);
    w.u32le(192).u32le(100).u32le(static_cast<std::uint32_t>(-18));
    const std::vector<std::uint8_t> payload = w.take();
    deliver(kIsoAckV2, 1, payload);
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    FakeMessage out;
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[0].bytes, out));
    EXPECT_EQ(out.type, kIsoAck);
    EXPECT_EQ(out.payload, payload);
}

TEST_F(DeviceUseMessagesTest, MalformedIsochronousAnswerBecomesAnErrorAnswerWithoutStrayAccess)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
    };
    // actual 9 in an 8-byte slot
    auto tooLong = isoV2({{8, 3, 0}, {8, 8, 0}});
    tooLong[12 + 12 + 4] = 9;
    // actual lengths adding up to more than the packed count says
    auto overPacked = isoV2({{64, 40, 0}, {64, 40, 0}}, 20, 60);
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", {1, 0, 0}},
        {"fixed part cut", {0, 0, 0, 0, 1, 0, 0}},
        {"packed count beyond the payload", isoV2({{8, 3, 0}}, 1000)},
        {"packed count at INT32_MAX", isoV2({{8, 3, 0}}, 0x7fffffff)},
        {"actual longer than its slot", tooLong},
        {"actuals beyond the packed data", overPacked},
        {"slot lengths of 4 GiB each", isoV2({{0xffffffff, 1, 0}, {0xffffffff, 1, 0}})},
    };
    LogCapture logs;
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver(kIsoAckV2, 2, c.payload);
        ASSERT_TRUE(bridge_.waitForAnswers(++n));
        FakeMessage out;
        ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers().back().bytes, out));
        EXPECT_EQ(out.type, kIsoAck);
        ASSERT_EQ(out.payload.size(), 12u);
        ByteReader r(out.payload);
        std::int32_t status = 0;
        r.i32le(status);
        EXPECT_EQ(status, -71);
    }
    drain();
    TestEventLoop::pumpEvents();
    EXPECT_EQ(logs.countContaining("Isochronous answer"), std::size(cases));
}

TEST_F(DeviceUseMessagesTest, ManyPacketsAreSpreadCorrectly)
{
    std::vector<IsoPacketSpec> packets;
    for (std::uint32_t i = 0; i < 200; ++i)
        packets.push_back({192, i % 193, 0});
    const auto payload = isoV2(packets, std::nullopt, 5);
    deliver(kIsoAckV2, 1, payload);
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    FakeMessage out;
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[0].bytes, out));
    // The trailing bytes do not make a whole descriptor: still 200 packets.
    ASSERT_EQ(out.payload.size(), 12u + 12u * 200u + 192u * 200u);
    const std::uint8_t* data = out.payload.data() + 12 + 12 * 200;
    for (std::uint32_t i = 0; i < 200; ++i)
        for (std::uint32_t k = 0; k < i % 193; ++k)
            ASSERT_EQ(data[192 * i + k], static_cast<std::uint8_t>(0xa0 + i)) << i << " " << k;
}

// ---- USB Attached SCSI offered to a server that cannot carry it ----

namespace {

// A configuration-descriptor answer: setup 80 06 00 02 ..., status, actual
// length, then a configuration with one mass-storage interface in two
// alternate settings, Bulk-Only (0x50) and UAS (0x62), each with an endpoint.
std::vector<std::uint8_t> configAnswer(std::int32_t status = 0, std::uint8_t requestType = 0x80,
                                       std::uint16_t value = 0x0200)
{
    const std::vector<std::uint8_t> descriptors = {
        9, 2, 41,   0, 1, 1, 0, 0x80, 50, // configuration
        9, 4, 0,    0, 2, 8, 6, 0x50, 0,  // interface 0 alt 0: Bulk-Only
        7, 5, 0x81, 2, 0, 2, 0,           // endpoint
        9, 4, 0,    1, 4, 8, 6, 0x62, 0,  // interface 0 alt 1: UAS
        7, 5, 0x82, 2, 0, 2, 0,           // endpoint
    };
    ByteWriter w;
    w.u8(requestType).u8(6).u16le(value).u16le(0).u16le(255);
    w.u32le(static_cast<std::uint32_t>(status)).u32le(static_cast<std::uint32_t>(descriptors.size()));
    w.bytes(descriptors.data(), descriptors.size());
    return w.take();
}

constexpr std::size_t kUasProtocolOffset = 16 + 25 + 7;
constexpr std::size_t kBotProtocolOffset = 16 + 9 + 7;

} // namespace

TEST_F(DeviceUseMessagesTest, UaspIsOfferedAsBulkOnlyToAServerWithoutIt)
{
    reportMassStorage(0x51);
    LogCapture logs;
    const auto in = configAnswer();
    deliver(kCtrlAck, 0x51, in);
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    drain();
    TestEventLoop::pumpEvents();
    FakeMessage out;
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[0].bytes, out));
    std::vector<std::uint8_t> expected = in;
    expected[kUasProtocolOffset] = 0x50;
    EXPECT_EQ(out.payload, expected);
    EXPECT_EQ(out.payload[kBotProtocolOffset], 0x50);
    EXPECT_EQ(logs.countContaining("Skipping UASP for device 81 because server doesnt support it"), 1u);
}

TEST_F(DeviceUseMessagesTest, ConfigurationDescriptorPassesUnchangedWhereNoDowngradeApplies)
{
    reportMassStorage(0x51);
    const auto in = configAnswer();
    struct Case {
        const char* name;
        std::uint32_t address;
        std::vector<std::uint8_t> payload;
    };
    const Case cases[] = {
        {"device not in the mass-storage set", 0x52, in},
        {"failed transfer", 0x51, configAnswer(-32)},
        {"not a standard device request", 0x51, configAnswer(0, 0x81)},
        {"a device descriptor, not a configuration", 0x51, configAnswer(0, 0x80, 0x0100)},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver(kCtrlAck, c.address, c.payload);
        ASSERT_TRUE(bridge_.waitForAnswers(++n));
        FakeMessage out;
        ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers().back().bytes, out));
        EXPECT_EQ(out.payload, c.payload);
    }
}

TEST_F(DeviceUseMessagesTest, ConfigurationDescriptorFromAServerWithUaspPassesUnchanged)
{
    destroyHandlers();
    FakeProtocolLink::Fields f;
    f.uaspSupported = true;
    makeHandler(f);
    reportMassStorage(0x51);
    const auto in = configAnswer();
    deliver(kCtrlAck, 0x51, in);
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    FakeMessage out;
    ASSERT_TRUE(FakeCodec::decodeMessage(bridge_.answers()[0].bytes, out));
    EXPECT_EQ(out.payload, in);
}

TEST_F(DeviceUseMessagesTest, DescriptorWalkStaysWithinTheDataTheAnswerCarries)
{
    reportMassStorage(0x51);
    auto lying = configAnswer();
    // An actual length far beyond the data.
    lying[12] = 0xff;
    lying[13] = 0xff;
    lying[14] = 0xff;
    lying[15] = 0x7f;
    // A UAS interface cut right before its protocol byte.
    auto cut = configAnswer();
    cut.resize(kUasProtocolOffset);
    // A descriptor of length 0 ends the walk before the UAS interface.
    auto zero = configAnswer();
    zero[16 + 18] = 0;
    // Shorter than the fixed part of the answer.
    std::vector<std::uint8_t> shortAnswer = {0x80, 6, 0, 2, 0, 0, 0xff, 0, 0, 0, 0, 0, 0xff};
    std::size_t n = 0;
    for (const auto* p : {&lying, &cut, &zero, &shortAnswer}) {
        deliver(kCtrlAck, 0x51, *p);
        ASSERT_TRUE(bridge_.waitForAnswers(++n));
    }
    const auto answers = bridge_.answers();
    FakeMessage out;
    ASSERT_TRUE(FakeCodec::decodeMessage(answers[0].bytes, out));
    EXPECT_EQ(out.payload[kUasProtocolOffset], 0x50) << "the walk covers the data that is there";
    ASSERT_TRUE(FakeCodec::decodeMessage(answers[1].bytes, out));
    EXPECT_EQ(out.payload, cut);
    ASSERT_TRUE(FakeCodec::decodeMessage(answers[2].bytes, out));
    EXPECT_EQ(out.payload[kUasProtocolOffset], 0x62);
    ASSERT_TRUE(FakeCodec::decodeMessage(answers[3].bytes, out));
    EXPECT_EQ(out.payload, shortAnswer);
}
