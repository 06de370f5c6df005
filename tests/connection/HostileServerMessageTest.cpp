// Hostile payloads for every server message the protocol handler reads:
// empty, one byte short of each field, counts whose record size overflows,
// texts without a terminating zero. Each is handled without a crash or a
// read beyond the payload (the message blocks are exactly their size, so
// AddressSanitizer sees any stray byte), and a message too short for a field
// it needs is logged and dropped.

#include <string>

#include "ProtocolHandlerHarness.h"
#include "base/ByteWriter.h"
#include "events/AvailableGadgetsPayload.h"
#include "events/EventIds.h"
#include "events/ListReverseClientsAckPayload.h"
#include "events/MessageBoxEvent.h"
#include "events/QualifiedAddressPayload.h"

namespace {

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value = 'x')
{
    return std::vector<std::uint8_t>(n, value);
}

std::vector<std::uint8_t> count(std::uint32_t n, std::size_t recordBytes)
{
    ByteWriter w;
    w.u32le(n).zeros(recordBytes);
    return w.take();
}

struct Hostile {
    const char* name;
    std::uint8_t type;
    std::vector<std::uint8_t> payload;
    int event;   // the event it still gives, 0 for none
    bool logged; // dropped with a "too short" line
};

std::vector<Hostile> table()
{
    std::vector<Hostile> t = {
        // 16: device record, fixed part 226 bytes
        {"device record empty", 16, {}, 0, true},
        {"device record 1 byte", 16, filled(1), 0, true},
        {"device record one short of the fixed part", 16, filled(225), 0, true},
        {"device record one short of clientId", 16, filled(289), EVENT_DEVICE_STATE, false},
        {"device record one short of the hub fields", 16, filled(538), EVENT_DEVICE_STATE, false},
        {"device record one short of boundTime", 16, filled(570), EVENT_DEVICE_STATE, false},
        {"device record all texts without zero", 16, filled(571, 0xff), EVENT_DEVICE_STATE, false},
        // 39, 7, 49, 86: a 32-bit number
        {"bind answer empty", 39, {}, 0, true},
        {"bind answer 3 bytes", 39, filled(3), 0, true},
        {"unbind answer empty", 7, {}, 0, true},
        {"unbind answer 3 bytes", 7, {0, 0, 0}, 0, true},
        {"port power answer empty", 49, {}, 0, true},
        {"port power answer 3 bytes", 49, filled(3), 0, true},
        {"device time empty", 86, {}, 0, true},
        {"device time 3 bytes", 86, filled(3), 0, true},
        // 82: a 64-bit number
        {"device times empty", 82, {}, 0, true},
        {"device times 7 bytes", 82, filled(7), 0, true},
        // 41: name and interface always, 165 bytes
        {"configuration change empty", 41, {}, 0, true},
        {"configuration change one short of the interface name", 41, filled(164), 0, true},
        {"configuration change one short of the flags", 41, filled(186), EVENT_SERVER_CONFIG_CHANGED, false},
        {"configuration change one short of the pin", 41, filled(191), EVENT_SERVER_CONFIG_CHANGED, false},
        // 45: 32 unread bytes, then the text
        {"notice empty", 45, {}, 0, true},
        {"notice one short of its text", 45, filled(31), 0, true},
        {"notice without text", 45, filled(32), EVENT_DISPLAY_SINGLE_MESSAGE_BOX, false},
        {"notice text without zero", 45, filled(4000), EVENT_DISPLAY_SINGLE_MESSAGE_BOX, false},
        // 90: a count and count records of 130 bytes
        {"gadgets empty", 90, {}, 0, true},
        {"gadgets 3 bytes", 90, filled(3), 0, true},
        {"gadgets one record one byte short", 90, count(1, 129), 0, true},
        {"gadgets count of 4 Gi", 90, count(0xffffffff, 260), 0, true},
        // 33038210 * 130 = 4294967300: 4 when the product wraps at 32 bits
        {"gadgets count wrapping to 4 bytes", 90, count(33038210, 4), 0, true},
        {"gadgets none", 90, count(0, 0), EVENT_AVAILABLE_GADGETS, false},
        // texts without a field: up to the end of the payload
        {"server error empty", 24, {}, EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, false},
        {"server error without zero", 24, filled(5000), EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, false},
        {"server error not text", 24, filled(300, 0xff), EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, false},
        {"reverse clients empty", 65, {}, EVENT_REVERSE_CLIENTS_LIST, false},
        {"reverse clients without zero", 65, filled(70000), EVENT_REVERSE_CLIENTS_LIST, false},
        {"reverse clients invalid UTF-8", 65, filled(10, 0xc3), EVENT_REVERSE_CLIENTS_LIST, false},
        {"server text empty", 79, {}, EVENT_SERVER_TEXT, false},
        {"server text without zero", 79, filled(100), EVENT_SERVER_TEXT, false},
        // opaque and payload-less ones
        {"admin answer empty", 55, {}, EVENT_START_SERVER_ADMIN, false},
        {"remote exec empty", 57, {}, EVENT_REMOTE_EXEC_RESPONSE, false},
        {"callback", 60, filled(9), 0, false},
        {"password accepted with payload", 67, filled(9), EVENT_USE_DEVICE, false},
        {"gadget use empty", 91, {}, EVENT_USE_DEVICE, false},
    };
    return t;
}

class HostileServerMessageTest : public ProtocolHandlerFixture {};

} // namespace

TEST_F(HostileServerMessageTest, EveryMessageIsBoundedByItsRealLength)
{
    makeHandler();
    // Bind and unbind answers only count once asked for; ask for address 1.
    QualifiedAddressPayload use;
    use.address = 1;
    use.connectionId = 1;
    for (int i = 0; i < 4; ++i)
        post(EVENT_PERFORM_USE_DEVICE, use);
    for (const Hostile& h : table()) {
        SCOPED_TRACE(h.name);
        recorder_.clear();
        LogCapture logs;
        deliver(h.type, 1, h.payload);
        drain();
        TestEventLoop::pumpEvents();
        if (h.event) {
            EXPECT_EQ(eventCount(h.event), 1u);
        }
        // Besides the marker, nothing else was posted.
        EXPECT_EQ(recorder_.size(), h.event ? 2u : 1u);
        EXPECT_EQ(logs.countContaining("too short"), h.logged ? 1u : 0u);
    }
}

TEST_F(HostileServerMessageTest, DeviceAnswersForTheBridgeArriveWhole)
{
    makeHandler();
    installBridge();
    // Device answers are the bridge's to check; they must arrive exactly as sent.
    std::size_t n = 0;
    for (std::uint8_t type : {14, 19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73}) {
        for (std::size_t length : {0u, 1u, 15u, 16u, 17u}) {
            deliver(type, 1, filled(length, 0xff));
            ASSERT_TRUE(bridge_.waitForAnswers(++n));
            EXPECT_EQ(bridge_.answers().back().bytes.size(), 33 + length);
        }
    }
}

TEST_F(HostileServerMessageTest, TextsNeverRunIntoTheNextMessage)
{
    makeHandler();
    // Two texts without a zero byte back to back: each ends with its own payload.
    deliver(79, 0, filled(10, 'a'));
    deliver(79, 0, filled(3, 'b'));
    drain();
    const auto texts = events(EVENT_SERVER_TEXT);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0]->GetString(), "aaaaaaaaaa");
    EXPECT_EQ(texts[1]->GetString(), "bbb");
}
