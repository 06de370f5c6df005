/*
 * Converts usbip headers and packet descriptors between wire bytes and structs, and checks what a
 * request announces. The command picks a body's reader and writer from one table, so both
 * directions share the same mapping. For a request the order is parseHeader(), checkRequest(),
 * then the two length functions, which take the announced values as they stand, and
 * checkIsoDescriptor() for a descriptor once it is read.
 */
#include "driver/UsbipProtocol.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <cstdio>

namespace usbip {

namespace {

// Each body fills the 28 bytes after the common part; what it leaves is padding.
constexpr std::size_t kBasicSize = 20;
// 48 - 20 = 28; a body reader has to consume exactly this many bytes, or whatever follows the
// header would be read from the wrong place.
constexpr std::size_t kBodySize = kHeaderSize - kBasicSize;

bool parseCmdSubmit(ByteReader& in, Header& h)
{
    // Five 4-byte fields and 8 setup bytes fill all 28, so nothing is skipped. The setup bytes are
    // copied unconverted, as they are little-endian inside a big-endian header.
    CmdSubmit& b = h.cmdSubmit;
    return in.u32be(b.transferFlags) && in.u32be(b.transferBufferLength) && in.i32be(b.startFrame) &&
           in.u32be(b.numberOfPackets) && in.i32be(b.interval) && in.bytes(b.setup.data(), b.setup.size());
}

bool parseRetSubmit(ByteReader& in, Header& h)
{
    RetSubmit& b = h.retSubmit;
    return in.i32be(b.status) && in.u32be(b.actualLength) && in.i32be(b.startFrame) && in.u32be(b.numberOfPackets) &&
           in.u32be(b.errorCount) && in.skip(8);
}

bool parseCmdUnlink(ByteReader& in, Header& h)
{
    return in.u32be(h.cmdUnlink.seqnum) && in.skip(kBodySize - 4);
}

bool parseRetUnlink(ByteReader& in, Header& h)
{
    return in.i32be(h.retUnlink.status) && in.skip(kBodySize - 4);
}

void writeCmdSubmit(ByteWriter& out, const Header& h)
{
    const CmdSubmit& b = h.cmdSubmit;
    out.u32be(b.transferFlags).u32be(b.transferBufferLength).u32be(static_cast<std::uint32_t>(b.startFrame));
    out.u32be(b.numberOfPackets).u32be(static_cast<std::uint32_t>(b.interval)).bytes(b.setup.data(), b.setup.size());
}

void writeRetSubmit(ByteWriter& out, const Header& h)
{
    const RetSubmit& b = h.retSubmit;
    out.u32be(static_cast<std::uint32_t>(b.status)).u32be(b.actualLength);
    out.u32be(static_cast<std::uint32_t>(b.startFrame)).u32be(b.numberOfPackets).u32be(b.errorCount).zeros(8);
}

void writeCmdUnlink(ByteWriter& out, const Header& h)
{
    out.u32be(h.cmdUnlink.seqnum).zeros(kBodySize - 4);
}

void writeRetUnlink(ByteWriter& out, const Header& h)
{
    // The cast keeps the bit pattern: kUnlinkedStatus, -104, goes out as ff ff ff 98.
    out.u32be(static_cast<std::uint32_t>(h.retUnlink.status)).zeros(kBodySize - 4);
}

// Body readers and writers by command; index 0 and unknown commands have none.
struct BodyCodec {
    bool (*parse)(ByteReader&, Header&);
    void (*write)(ByteWriter&, const Header&);
};

// The position is the command value, so CMD_UNLINK (2) stands before RET_SUBMIT (3), unlike the
// order of the functions above.
constexpr BodyCodec kBodies[] = {
    {nullptr, nullptr},
    {parseCmdSubmit, writeCmdSubmit},
    {parseCmdUnlink, writeCmdUnlink},
    {parseRetSubmit, writeRetSubmit},
    {parseRetUnlink, writeRetUnlink},
};

const BodyCodec* bodyFor(std::uint32_t command)
{
    // The command may come straight from the wire, so the range test precedes the table access: 5
    // and up stop at it, 0 at its null entry.
    if (command >= std::size(kBodies) || kBodies[command].parse == nullptr)
        return nullptr;
    return &kBodies[command];
}

std::string format(const char* fmt, unsigned long a, unsigned long b = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

} // namespace

SetupPacket SetupPacket::fromBytes(const std::array<std::uint8_t, 8>& bytes)
{
    SetupPacket s;
    ByteReader in(bytes.data(), bytes.size());
    in.u8(s.requestType);
    in.u8(s.request);
    in.u16le(s.value);
    in.u16le(s.index);
    in.u16le(s.length);
    return s;
}

std::array<std::uint8_t, 8> SetupPacket::toBytes() const
{
    ByteWriter w(8);
    w.u8(requestType).u8(request).u16le(value).u16le(index).u16le(length);
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = w.data()[i];
    return out;
}

bool parseHeader(ByteReader& in, Header& out)
{
    // Checked once up front, so the reads below cannot run short and a short input leaves out
    // unchanged.
    if (in.remaining() < kHeaderSize)
        return false;
    // Clears bodies left from an earlier message when the caller reuses the struct.
    out = Header{};
    HeaderBasic& b = out.base;
    in.u32be(b.command);
    in.u32be(b.seqnum);
    in.u32be(b.devid);
    in.u32be(b.direction);
    in.u32be(b.ep);
    const BodyCodec* body = bodyFor(b.command);
    if (body == nullptr)
        return in.skip(kBodySize);
    return body->parse(in, out);
}

bool parseIsoDescriptor(ByteReader& in, IsoPacketDescriptor& out)
{
    return in.u32be(out.offset) && in.u32be(out.length) && in.u32be(out.actualLength) && in.i32be(out.status);
}

std::string checkRequest(const Header& header, const RequestLimits& limits)
{
    if (header.base.command != CMD_SUBMIT)
        return {};
    const HeaderBasic& b = header.base;
    const CmdSubmit& s = header.cmdSubmit;
    if (b.direction != DIR_OUT && b.direction != DIR_IN)
        return format("CMD_SUBMIT %lu has direction %lu", b.seqnum, b.direction);
    if (b.ep > kMaxEndpointNumber)
        return format("CMD_SUBMIT %lu has endpoint number %lu", b.seqnum, b.ep);
    if (s.transferBufferLength > limits.maxTransferBufferLength)
        return format("CMD_SUBMIT %lu announces a transfer of %lu bytes", b.seqnum, s.transferBufferLength);
    // With the default limits 1024 packets pass and 1025 do not; kNoIsoPackets would fail the size
    // test and needs its own exception.
    if (s.numberOfPackets > limits.maxIsoPackets && s.numberOfPackets != kNoIsoPackets)
        return format("CMD_SUBMIT %lu announces %lu isochronous packets", b.seqnum, s.numberOfPackets);
    return {};
}

std::string checkIsoDescriptor(const IsoPacketDescriptor& d, std::uint32_t transferBufferLength)
{
    // Added in 64 bits: offset 0xfffffff0 plus length 0x20 would wrap to 0x10 in 32 bits and seem
    // to fit. An end equal to the buffer length passes.
    std::uint64_t end = static_cast<std::uint64_t>(d.offset) + d.length;
    if (end > transferBufferLength)
        return format("isochronous packet at offset %lu lies past the %lu-byte buffer", d.offset, transferBufferLength);
    return {};
}

std::size_t requestDataLength(const Header& header)
{
    // For DIR_IN the length is only room for the answer; no data follows the header.
    if (header.base.command != CMD_SUBMIT || header.base.direction != DIR_OUT)
        return 0;
    return header.cmdSubmit.transferBufferLength;
}

std::size_t requestDescriptorLength(const Header& header)
{
    if (header.base.command != CMD_SUBMIT || header.cmdSubmit.numberOfPackets == kNoIsoPackets)
        return 0;
    // Descriptors follow in both directions; 8 packets give 8 * 16 = 128 bytes.
    return static_cast<std::size_t>(header.cmdSubmit.numberOfPackets) * kIsoDescriptorSize;
}

void writeHeader(ByteWriter& out, const Header& header)
{
    const HeaderBasic& b = header.base;
    out.u32be(b.command).u32be(b.seqnum).u32be(b.devid).u32be(b.direction).u32be(b.ep);
    const BodyCodec* body = bodyFor(b.command);
    // Either branch adds 28 bytes, so the header is 48 bytes long for any command.
    if (body == nullptr)
        out.zeros(kBodySize);
    else
        body->write(out, header);
}

void writeIsoDescriptor(ByteWriter& out, const IsoPacketDescriptor& d)
{
    out.u32be(d.offset).u32be(d.length).u32be(d.actualLength).u32be(static_cast<std::uint32_t>(d.status));
}

} // namespace usbip
