/*
 * Builds usbip replies in the form the kernel takes, either from a server's answer or from the
 * request alone. build looks at the answer's type, checks that it fits the request and hands the
 * payload to one of three parsers, or to refusal when the kinds clash. Each of these replaces out
 * as a whole and takes the request's identity through retSubmit, so nothing of an earlier reply
 * remains. Plain transfers only point at their data through inData, so the answer must outlive the
 * reply; isochronous replies own their bytes in tail.
 */
#include "driver/UsbipReplyBuilder.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"

#include <algorithm>
#include <cstdio>

namespace {

// Offsets into an answer's payload. A bulk or interrupt answer is a 4-byte result and then data; a
// control answer has its status at 8, its length at 12 and data from 16; an isochronous one has 12
// fixed bytes, then 12 for each packet.
constexpr std::size_t kBulkDataOffset = 4;
constexpr std::size_t kCtrlStatusOffset = 8;
constexpr std::size_t kCtrlDataOffset = 16;
constexpr std::size_t kIsoFixed = 12;
constexpr std::size_t kIsoPacket = 12;

// The kernel finds the waiting request by seqnum, so the identity comes from the pending request
// and not from the answer.
usbip::Header retSubmit(const PendingRequest& r)
{
    usbip::Header h;
    h.base = {usbip::RET_SUBMIT, r.seqnum, r.devid, r.direction, r.ep};
    return h;
}

// The length reported for a plain transfer: at most the request's buffer
// (more is an overflow) and, for data coming in, at most what the answer
// carries, so that the reported length is the length written.
void boundLength(const PendingRequest& r, std::span<const std::uint8_t> payload, std::size_t dataOffset,
                 std::int32_t& status, std::uint32_t& actual, std::span<const std::uint8_t>& inData)
{
    // With a 512-byte buffer and 600 reported, actual becomes 512 and a status of 0 becomes -75.
    // An error already in status is kept.
    if (actual > r.length) {
        actual = r.length;
        if (status == 0)
            status = UsbipReplyBuilder::kOverflowStatus;
    }
    if (r.direction != usbip::DIR_IN)
        return;
    // Compared before subtracting because the sizes are unsigned: a 3-byte payload with offset 4
    // would wrap to a huge count. Here it gives 0, and the min in subspan keeps the start inside
    // the payload.
    const std::size_t available = payload.size() > dataOffset ? payload.size() - dataOffset : 0;
    actual = static_cast<std::uint32_t>(std::min<std::size_t>(actual, available));
    inData = payload.subspan(std::min(dataOffset, payload.size()), actual);
}

// fmt may use at most two unsigned conversions; text beyond 159 characters is cut.
std::string text(const char* fmt, unsigned a, unsigned b)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

} // namespace

std::array<std::uint8_t, usbip::kHeaderSize> UsbipReply::headerBytes() const
{
    std::array<std::uint8_t, usbip::kHeaderSize> out{};
    ByteWriter w{std::span<std::uint8_t>(out)};
    usbip::writeHeader(w, header);
    return out;
}

bool UsbipReplyBuilder::isSetConfiguration(const std::array<std::uint8_t, 8>& setup)
{
    // The value is not tested, so configuration 0 matches too. newConfiguration is optional to
    // tell that 0 from no change at all.
    const usbip::SetupPacket s = usbip::SetupPacket::fromBytes(setup);
    return s.requestType == 0 && s.request == 9 && s.index == 0 && s.length == 0;
}

UsbipReplyBuilder::Outcome UsbipReplyBuilder::build(const PendingRequest& request, const ProtocolMessage& answer,
                                                    UsbipReply& out, std::string* problem)
{
    const std::uint8_t type = answer.type();
    const bool isoAnswer = type == MSG_ISO_TRANSFER_ACK;
    if (type != MSG_CLEAR_HALT_ACK && type != MSG_BULK_INT_TRANSFER_ACK && type != MSG_CTRL_TRANSFER_ACK && !isoAnswer)
        return Outcome::Unexpected;
    // A reply of the other kind would carry a packet count the kernel
    // refuses; the request fails instead.
    if (isoAnswer != (request.packetCount > 0)) {
        if (problem)
            *problem = text("answer type %u does not fit request %u", type, request.seqnum);
        refusal(request, kProtocolStatus, out);
        return Outcome::Reply;
    }
    if (type == MSG_CLEAR_HALT_ACK)
        clearHaltAck(request, answer.payload(), out);
    else if (isoAnswer)
        isoAck(request, answer.payload(), out);
    else
        bulkIntCtlAck(request, type, answer.payload(), out);
    return Outcome::Reply;
}

void UsbipReplyBuilder::clearHaltAck(const PendingRequest& request, std::span<const std::uint8_t> payload,
                                     UsbipReply& out)
{
    out = UsbipReply{};
    out.kind = UsbipReply::Kind::ClearHalt;
    out.header = retSubmit(request);
    ByteReader in(payload);
    std::int32_t status = kProtocolStatus;
    in.i32le(status);
    out.header.retSubmit.status = status;
}

void UsbipReplyBuilder::bulkIntCtlAck(const PendingRequest& request, std::uint8_t type,
                                      std::span<const std::uint8_t> payload, UsbipReply& out)
{
    out = UsbipReply{};
    out.kind = UsbipReply::Kind::Transfer;
    out.header = retSubmit(request);
    ByteReader in(payload);
    // Stays in force when the payload is too short for its fixed fields, so a cut answer fails the
    // request instead of passing as a success with 0 bytes.
    std::int32_t status = kProtocolStatus;
    std::uint32_t actual = 0;
    std::size_t dataOffset = kBulkDataOffset;
    if (type == MSG_BULK_INT_TRANSFER_ACK) {
        std::int32_t result = 0;
        if (in.i32le(result)) {
            // One signed number carries both: 18 means status 0 and 18 bytes, -32 means status -32
            // and no bytes.
            status = result <= 0 ? result : 0;
            actual = result > 0 ? static_cast<std::uint32_t>(result) : 0;
        }
    } else {
        dataOffset = kCtrlDataOffset;
        // Read into locals first, so that a payload ending between the two fields changes neither
        // status nor actual.
        std::int32_t s = 0;
        std::uint32_t a = 0;
        if (in.seek(kCtrlStatusOffset) && in.i32le(s) && in.u32le(a)) {
            status = s;
            actual = a;
        }
        // Must come before boundLength, which can turn the device's 0 into an overflow.
        if (status == 0 && isSetConfiguration(request.setup))
            out.newConfiguration = usbip::SetupPacket::fromBytes(request.setup).value;
    }
    boundLength(request, payload, dataOffset, status, actual, out.inData);
    out.header.retSubmit.status = status;
    out.header.retSubmit.actualLength = actual;
}

void UsbipReplyBuilder::isoAck(const PendingRequest& request, std::span<const std::uint8_t> payload, UsbipReply& out)
{
    out = UsbipReply{};
    out.kind = UsbipReply::Kind::Isochronous;
    out.header = retSubmit(request);
    const std::size_t n = request.isoDescriptors.size();
    ByteReader in(payload);
    std::int32_t result = kProtocolStatus;
    std::uint32_t errorCount = 0;
    std::uint32_t startFrame = 0;
    // The three fields count together or not at all: if one is missing, those already read are
    // discarded.
    if (!(in.i32le(result) && in.u32le(errorCount) && in.u32le(startFrame))) {
        result = kProtocolStatus;
        errorCount = 0;
        startFrame = 0;
    }
    std::vector<usbip::IsoPacketDescriptor> packets(n);
    std::vector<std::uint8_t> data;
    // Packet i of the answer's data area starts at the sum of the lengths
    // of the packets before it.
    std::uint64_t slot = kIsoFixed + kIsoPacket * static_cast<std::uint64_t>(n);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const usbip::IsoPacketDescriptor& asked = request.isoDescriptors[i];
        usbip::IsoPacketDescriptor& p = packets[i];
        p.offset = asked.offset;
        p.length = asked.length;
        p.status = kProtocolStatus;
        std::uint32_t length = 0;
        std::uint32_t actual = 0;
        ByteReader d(payload);
        if (d.seek(kIsoFixed + kIsoPacket * i) && d.u32le(length) && d.u32le(actual) && d.i32le(p.status)) {
            // The smallest wins: 200 bytes reported, a length of 188 in the answer and 192 asked
            // for give 188.
            std::uint64_t take = std::min<std::uint64_t>({actual, length, asked.length});
            // In data must be there to be reported.
            if (request.direction == usbip::DIR_IN)
                take = std::min<std::uint64_t>(take, slot < payload.size() ? payload.size() - slot : 0);
            // Keeps the running total inside the buffer: with 1000 bytes of room and 900 used, a
            // packet of 188 is cut to 100.
            take = std::min<std::uint64_t>(take, request.length - std::min<std::uint64_t>(total, request.length));
            // A failed transfer reports no bytes, so the packets must not either.
            p.actualLength = result < 0 ? 0 : static_cast<std::uint32_t>(take);
        }
        // take was limited to what the payload holds after slot, so the copied range ends inside
        // it.
        if (request.direction == usbip::DIR_IN && p.actualLength > 0) {
            const auto from = payload.begin() + static_cast<std::ptrdiff_t>(slot);
            data.insert(data.end(), from, from + p.actualLength);
        }
        total += p.actualLength;
        // Moves by the answer's length, not by the bytes used: a packet of length 192 with 50
        // bytes received still fills 192.
        slot += length;
    }
    usbip::RetSubmit& r = out.header.retSubmit;
    r.status = result <= 0 ? result : 0;
    r.actualLength = static_cast<std::uint32_t>(total);
    r.startFrame = static_cast<std::int32_t>(startFrame);
    r.numberOfPackets = static_cast<std::uint32_t>(n);
    r.errorCount = errorCount;
    ByteWriter w(data.size() + n * usbip::kIsoDescriptorSize);
    w.bytes(data.data(), data.size());
    for (const usbip::IsoPacketDescriptor& p : packets)
        usbip::writeIsoDescriptor(w, p);
    out.tail = w.take();
}

void UsbipReplyBuilder::refusal(const PendingRequest& request, std::int32_t status, UsbipReply& out)
{
    out = UsbipReply{};
    out.kind = UsbipReply::Kind::Refusal;
    out.header = retSubmit(request);
    out.header.retSubmit.status = status;
    const std::size_t n = request.isoDescriptors.size();
    if (request.packetCount == 0 || n == 0)
        return;
    out.header.retSubmit.numberOfPackets = static_cast<std::uint32_t>(n);
    ByteWriter w(n * usbip::kIsoDescriptorSize);
    // Two refused packets give two descriptors with their asked offset and length, 0 bytes and the
    // status, with no data before them.
    for (const usbip::IsoPacketDescriptor& asked : request.isoDescriptors)
        usbip::writeIsoDescriptor(w, {asked.offset, asked.length, 0, status});
    out.tail = w.take();
}

UsbipReply UsbipReplyBuilder::setAddressReply(std::uint32_t seqnum)
{
    UsbipReply out;
    out.header.base.command = usbip::RET_SUBMIT;
    out.header.base.seqnum = seqnum;
    return out;
}

UsbipReply UsbipReplyBuilder::unlinkReply(std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
                                          std::uint32_t ep, std::int32_t status)
{
    UsbipReply out;
    // The status of an unlink goes in retUnlink, not in retSubmit, and the body stays empty.
    out.header.base = {usbip::RET_UNLINK, seqnum, devid, direction, ep};
    out.header.retUnlink.status = status;
    return out;
}
