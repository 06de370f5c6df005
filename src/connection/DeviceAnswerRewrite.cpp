#include "connection/DeviceAnswerRewrite.h"

#include <cstring>
#include <vector>
#include <wx/log.h>

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"

namespace {

constexpr std::size_t kIsoFixedBytes = 12;
// Three 32-bit fields for each packet: slot length, actual length and status.
constexpr std::size_t kIsoDescriptorBytes = 12;
constexpr std::size_t kCtrlDataOffset = 16;

struct IsoPacket {
    std::uint32_t length = 0;
    std::uint32_t actual = 0;
};

// A copy of msg's header with another payload length; the payload is zero.
MessagePtr reshaped(const ProtocolMessage& msg, std::uint32_t payloadLength)
{
    ProtocolMessage::Header h = msg.header();
    h.type = MSG_ISO_TRANSFER_ACK;
    h.payloadLength = payloadLength;
    return allocateMessage(h);
}

// The 12-byte error answer that replaces a malformed one.
MessagePtr errorAnswer(const ProtocolMessage& msg)
{
    MessagePtr out = reshaped(msg, kIsoFixedBytes);
    if (out) {
        const auto from = msg.payload();
        std::memcpy(out->payload().data(), from.data(), std::min(from.size(), kIsoFixedBytes));
        ByteWriter w(4);
        w.u32le(static_cast<std::uint32_t>(DeviceAnswerRewrite::kMalformedIsoStatus));
        std::memcpy(out->payload().data(), w.data().data(), 4);
    }
    return out;
}

} // namespace

MessagePtr DeviceAnswerRewrite::rewriteIsoAckV2(MessagePtr msg, wxString* problem)
{
    const auto payload = msg->payload();
    const auto fail = [&](const char* why) {
        if (problem)
            *problem = why;
        return errorAnswer(*msg);
    };
    ByteReader reader(payload);
    std::int32_t packed = 0;
    if (!reader.i32le(packed))
        return fail("shorter than its result");
    if (packed < 0) {
        // An error answer: only the type changes.
        msg->setType(MSG_ISO_TRANSFER_ACK);
        return msg;
    }
    if (payload.size() < kIsoFixedBytes)
        return fail("shorter than its fixed part");
    if (static_cast<std::uint32_t>(packed) > payload.size() - kIsoFixedBytes)
        return fail("packed data larger than the message");
    const std::size_t n = (payload.size() - kIsoFixedBytes - static_cast<std::uint32_t>(packed)) / kIsoDescriptorBytes;
    if (n > kMaxIsoPackets)
        return fail("too many packets");

    std::vector<IsoPacket> packets(n);
    std::uint64_t total = 0, actualTotal = 0;
    reader.seek(kIsoFixedBytes);
    for (IsoPacket& p : packets) {
        std::int32_t status = 0;
        reader.u32le(p.length);
        reader.u32le(p.actual);
        reader.i32le(status);
        if (p.actual > p.length)
            return fail("packet longer than its slot");
        total += p.length;
        actualTotal += p.actual;
    }
    if (!reader.ok())
        return fail("packets past the end of the message");
    const std::uint64_t head = kIsoFixedBytes + kIsoDescriptorBytes * n;
    // An answer to an out transfer carries no data: its actual lengths say
    // what the device took, and there is nothing to spread.
    if (packed == 0) {
        MessagePtr out = reshaped(*msg, static_cast<std::uint32_t>(head));
        if (out)
            std::memcpy(out->payload().data(), payload.data(), head);
        return out;
    }
    // The packed area holds at least `packed` bytes, so packets whose actual
    // lengths add up to no more than that are read within the message.
    if (actualTotal > static_cast<std::uint32_t>(packed))
        return fail("packets larger than the packed data");
    if (head + total > ProtocolMessage::kMaxPayloadLength)
        return fail("spread data larger than a message");

    MessagePtr out = reshaped(*msg, static_cast<std::uint32_t>(head + total));
    if (!out)
        return nullptr;
    const std::uint8_t* from = payload.data();
    std::uint8_t* to = out->payload().data();
    std::memcpy(to, from, head);
    std::size_t packedAt = head, spreadAt = head;
    for (const IsoPacket& p : packets) {
        std::memcpy(to + spreadAt, from + packedAt, p.actual);
        packedAt += p.actual;
        spreadAt += p.length;
    }
    return out;
}

bool DeviceAnswerRewrite::isConfigDescriptorAnswer(const ProtocolMessage& msg)
{
    ByteReader reader(msg.payload());
    std::uint8_t requestType = 0, request = 0;
    std::uint16_t value = 0;
    std::int32_t status = 0;
    reader.u8(requestType);
    reader.u8(request);
    reader.u16le(value);
    reader.seek(8);
    reader.i32le(status);
    // Matches a successful standard GET_DESCRIPTOR request to the device for type 2,
    // configuration; the low byte of value is the index and is ignored, so 0x0200 and 0x0201 both
    // match. Checking ok() once covers all the reads above.
    return reader.ok() && status >= 0 && requestType == 0x80 && request == 6 && (value >> 8) == 2;
}

int DeviceAnswerRewrite::downgradeUasp(ProtocolMessage& msg)
{
    const auto payload = msg.payload();
    ByteReader reader(payload);
    std::uint32_t actual = 0;
    // Reading the length at 12 proves that 16 bytes are present, so the subtraction below cannot
    // wrap. If 512 bytes are claimed but the payload has 48, the walk covers 32.
    if (!reader.seek(12) || !reader.u32le(actual) || actual < 2)
        return 0;
    // The walk never goes beyond the data the answer really carries.
    const std::size_t walk = std::min<std::size_t>(actual, payload.size() - kCtrlDataOffset);
    std::uint8_t* data = payload.data() + kCtrlDataOffset;
    int changed = 0;
    std::size_t offset = 0;
    while (offset + 1 < walk) {
        // Type 4 is an interface descriptor; byte 5 is its class, 8 for mass storage, and byte 7
        // its protocol, where 0x62 is UASP and 0x50 bulk-only.
        if (data[offset + 1] == 4) {
            if (offset + 7 >= walk)
                break;
            if (data[offset + 5] == 8 && data[offset + 7] == 0x62) {
                wxLogMessage("Skipping UASP for device %u because server doesnt support it",
                             static_cast<unsigned>(msg.address()));
                data[offset + 7] = 0x50;
                ++changed;
            }
        }
        const std::uint8_t length = data[offset];
        // A zero length would keep the walk on the same descriptor for ever.
        if (length == 0)
            break;
        offset += length;
    }
    return changed;
}
