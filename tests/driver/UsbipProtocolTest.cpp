// The usbip codec: byte layout as the kernel has it, round trips, and the
// checks that stand between a hostile header and an allocation.
#include "driver/UsbipProtocol.h"
#include "support/UsbipMessages.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes starting at index at, most significant first, without ByteReader or the codec,
// so the layout tests have an independent view of the bytes. The bytes 00 01 00 04 give
// 0x00010004. There is no bounds check: at + 3 must lie inside the vector, which is why the layout
// tests assert the size first.
std::uint32_t be32(const Bytes& b, std::size_t at)
{
    // Each byte is widened to 32 unsigned bits before the shift. A plain uint8_t would be promoted
    // to int, and a top byte of 0x80 or more shifted by 24 would reach the sign bit.
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// Failures are recorded with EXPECT, because ASSERT cannot be used in a function that returns a
// value. The header is returned even then, so later checks in the caller may fail as a
// consequence.
usbip::Header parse(const Bytes& b)
{
    ByteReader in(b.data(), b.size());
    usbip::Header h;
    EXPECT_TRUE(usbip::parseHeader(in, h));
    // The parser must stop right behind the header even when data follows, as in the RET_SUBMIT
    // test, which hands over 83 bytes.
    EXPECT_EQ(in.position(), usbip::kHeaderSize);
    return h;
}

TEST(UsbipProtocol, CmdSubmitLayoutIsBigEndianAtTheKernelsOffsets)
{
    usbip::CmdSubmit body;
    body.transferFlags = 0x0201;
    body.transferBufferLength = 18;
    // A signed field with its high bits set: -1 has to appear as 0xffffffff at offset 28.
    body.startFrame = -1;
    body.numberOfPackets = 0;
    body.interval = 4;
    body.setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    // The command is passed as 0 and comes out as CMD_SUBMIT at offset 0, so callers of the
    // builder need not fill it in.
    Bytes b = usbip::buildCmdSubmit({0, 7, 0x00010004, usbip::DIR_IN, 0}, body, {}, {});
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(be32(b, 0), usbip::CMD_SUBMIT);
    EXPECT_EQ(be32(b, 4), 7u);
    EXPECT_EQ(be32(b, 8), 0x00010004u);
    EXPECT_EQ(be32(b, 12), 1u);
    EXPECT_EQ(be32(b, 16), 0u);
    EXPECT_EQ(be32(b, 20), 0x0201u);
    EXPECT_EQ(be32(b, 24), 18u);
    EXPECT_EQ(be32(b, 28), 0xffffffffu);
    EXPECT_EQ(be32(b, 32), 0u);
    EXPECT_EQ(be32(b, 36), 4u);
    // The setup packet is compared byte for byte, not through be32, because it is copied in its
    // own order and not turned into big-endian words.
    EXPECT_EQ(Bytes(b.begin() + 40, b.end()), Bytes(body.setup.begin(), body.setup.end()));
}

TEST(UsbipProtocol, RetSubmitCarriesDataThenDescriptorsAndZeroPadding)
{
    usbip::RetSubmit r{-32, 3, 100, 2, 1};
    const Bytes data{1, 2, 3};
    const usbip::IsoPacketDescriptor d[] = {{0, 8, 3, 0}, {8, 8, 0, -18}};
    Bytes b = usbip::buildRetSubmit({99, 5, 4, usbip::DIR_IN, 1}, r, data, d);
    // 48 header bytes, 3 data bytes and two descriptors of 16 bytes each: 83. No padding is put
    // between data and descriptors.
    ASSERT_EQ(b.size(), 48u + 3 + 32);
    EXPECT_EQ(be32(b, 0), usbip::RET_SUBMIT); // the builder sets the command
    // -32 in two's complement.
    EXPECT_EQ(be32(b, 20), 0xffffffe0u);
    EXPECT_EQ(be32(b, 24), 3u);
    EXPECT_EQ(be32(b, 28), 100u);
    EXPECT_EQ(be32(b, 32), 2u);
    EXPECT_EQ(be32(b, 36), 1u);
    EXPECT_EQ(Bytes(b.begin() + 40, b.begin() + 48), Bytes(8, 0));
    EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 51), data);
    // The descriptors start at 48 + 3 = 51, an unaligned offset, and the second at 51 + 16 = 67.
    // Within a descriptor the length sits at byte 4 and the status at byte 12, where -18 reads
    // 0xffffffee.
    EXPECT_EQ(be32(b, 51 + 16 + 4), 8u); // second descriptor's length
    EXPECT_EQ(be32(b, 51 + 16 + 12), 0xffffffeeu);

    usbip::Header h = parse(b);
    EXPECT_EQ(h.retSubmit.status, -32);
    EXPECT_EQ(h.retSubmit.actualLength, 3u);
    EXPECT_EQ(h.retSubmit.startFrame, 100);
    EXPECT_EQ(h.retSubmit.numberOfPackets, 2u);
    EXPECT_EQ(h.retSubmit.errorCount, 1u);
}

TEST(UsbipProtocol, UnlinkPairRoundTrips)
{
    // Two sequence numbers are in play: 12 belongs to the unlink command itself, 9 to the request
    // it cancels. They differ so that a mix-up of the two shows.
    Bytes cmd = usbip::buildCmdUnlink({0, 12, 4, 0, 0}, 9);
    ASSERT_EQ(cmd.size(), 48u);
    EXPECT_EQ(be32(cmd, 20), 9u);
    // The unlink body uses only 4 of its 28 bytes. The other 24 must be zero so that the header
    // keeps its fixed size of 48.
    EXPECT_EQ(Bytes(cmd.begin() + 24, cmd.end()), Bytes(24, 0));
    usbip::Header h = parse(cmd);
    EXPECT_EQ(h.base.command, usbip::CMD_UNLINK);
    EXPECT_EQ(h.base.seqnum, 12u);
    EXPECT_EQ(h.cmdUnlink.seqnum, 9u);

    Bytes ret = usbip::buildRetUnlink({0, 12, 4, usbip::DIR_IN, 1}, usbip::kUnlinkedStatus);
    EXPECT_EQ(be32(ret, 20), 0xffffff98u);
    h = parse(ret);
    EXPECT_EQ(h.base.command, usbip::RET_UNLINK);
    EXPECT_EQ(h.base.direction, usbip::DIR_IN);
    EXPECT_EQ(h.base.ep, 1u);
    EXPECT_EQ(h.retUnlink.status, -104);
}

TEST(UsbipProtocol, EveryHeaderRoundTripsThroughWriteAndParse)
{
    usbip::Header submit;
    // Values near the edges of their fields, such as endpoint 15 and a start frame of 0x7fffffff,
    // so that a narrowed or wrongly signed field changes the bytes.
    submit.base = {usbip::CMD_SUBMIT, 0xfffffffe, 0x12345678, 1, 15};
    submit.cmdSubmit = {0x203, 65536, 0x7fffffff, 1024, -1, {1, 2, 3, 4, 5, 6, 7, 8}};
    usbip::Header ret;
    ret.base = {usbip::RET_SUBMIT, 1, 2, 0, 3};
    ret.retSubmit = {-71, 4096, -5, 7, 9};
    usbip::Header unlink;
    unlink.base = {usbip::CMD_UNLINK, 3, 4, 0, 0};
    unlink.cmdUnlink.seqnum = 77;
    usbip::Header retUnlink;
    retUnlink.base = {usbip::RET_UNLINK, 3, 4, 1, 2};
    retUnlink.retUnlink.status = 0;
    for (const usbip::Header& h : {submit, ret, unlink, retUnlink}) {
        ByteWriter w;
        usbip::writeHeader(w, h);
        usbip::Header back = parse(w.data());
        ByteWriter again;
        usbip::writeHeader(again, back);
        // Comparing the second writing with the first covers the fields of whichever body the
        // command selects, without comparing the structs member by member.
        EXPECT_EQ(again.data(), w.data()) << h.base.command;
        EXPECT_EQ(back.base.seqnum, h.base.seqnum);
    }
    ByteWriter w;
    usbip::writeHeader(w, submit);
    usbip::Header back = parse(w.data());
    EXPECT_EQ(back.cmdSubmit.transferBufferLength, 65536u);
    EXPECT_EQ(back.cmdSubmit.numberOfPackets, 1024u);
    EXPECT_EQ(back.cmdSubmit.interval, -1);
    EXPECT_EQ(back.cmdSubmit.setup, submit.cmdSubmit.setup);
}

TEST(UsbipProtocol, UnknownCommandKeepsItsNumberAndAZeroBody)
{
    // The body is all 0xff, so a parser that filled it in despite the unknown command would give a
    // length of 0xffffffff instead of 0.
    Bytes b(48, 0xff);
    b[0] = 0;
    b[1] = 0;
    b[2] = 0;
    b[3] = 9;
    usbip::Header h = parse(b);
    EXPECT_EQ(h.base.command, 9u);
    EXPECT_EQ(h.cmdSubmit.transferBufferLength, 0u);
    EXPECT_EQ(usbip::requestDataLength(h), 0u);
    EXPECT_EQ(usbip::requestDescriptorLength(h), 0u);
}

TEST(UsbipProtocol, ShortInputIsNoHeader)
{
    Bytes b = usbip::buildCmdUnlink({0, 1, 2, 0, 0}, 3);
    // 47 bytes, one short. The length has to be checked before the first field is read, or the
    // position would have moved.
    b.pop_back();
    ByteReader in(b.data(), b.size());
    usbip::Header h;
    EXPECT_FALSE(usbip::parseHeader(in, h));
    EXPECT_EQ(in.position(), 0u);
}

TEST(UsbipProtocol, SetupPacketIsLittleEndianInWireOrder)
{
    // The low byte comes first here, unlike in the header around it: 00 01 is the value 0x0100 and
    // 12 00 is the length 18.
    usbip::SetupPacket s = usbip::SetupPacket::fromBytes({0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00});
    EXPECT_EQ(s.requestType, 0x80);
    EXPECT_EQ(s.request, 6);
    EXPECT_EQ(s.value, 0x0100);
    EXPECT_EQ(s.index, 0);
    EXPECT_EQ(s.length, 18);
    usbip::SetupPacket halt{0x02, 0x01, 0x0000, 0x0081, 0};
    EXPECT_EQ(halt.toBytes(), (std::array<std::uint8_t, 8>{0x02, 0x01, 0x00, 0x00, 0x81, 0x00, 0x00, 0x00}));
}

// One header to check: sound says whether checkRequest should accept it, and name identifies the
// row when the check fails.
struct RequestCase {
    const char* name;
    std::uint32_t command;
    std::uint32_t direction;
    std::uint32_t ep;
    std::uint32_t length;
    std::uint32_t packets;
    bool sound;
};

TEST(UsbipProtocol, RequestChecksBoundWhatAHeaderMayAnnounce)
{
    // The limits are tried on both sides: the largest length and one more, the most packets and
    // one more, endpoint 15 and 16. Lengths are unsigned, so a negative one arrives as a huge
    // number and fails at the same upper limit.
    const RequestCase cases[] = {
        {"PlainIn", usbip::CMD_SUBMIT, 1, 1, 512, 0, true},
        {"LargestTransfer", usbip::CMD_SUBMIT, 0, 2, usbip::kMaxTransferBufferLength, 0, true},
        {"TransferPastLimit", usbip::CMD_SUBMIT, 0, 2, usbip::kMaxTransferBufferLength + 1, 0, false},
        {"NegativeLength", usbip::CMD_SUBMIT, 0, 2, 0xffffffff, 0, false},
        {"HugeInLength", usbip::CMD_SUBMIT, 1, 2, 0x80000000, 0, false},
        {"MostPackets", usbip::CMD_SUBMIT, 1, 3, 1024 * 192, usbip::kMaxIsoPackets, true},
        {"TooManyPackets", usbip::CMD_SUBMIT, 1, 3, 0, usbip::kMaxIsoPackets + 1, false},
        {"NoPacketsMarker", usbip::CMD_SUBMIT, 1, 3, 0, usbip::kNoIsoPackets, true},
        {"NearlyNoPacketsMarker", usbip::CMD_SUBMIT, 1, 3, 0, 0xfffffffe, false},
        {"DirectionTwo", usbip::CMD_SUBMIT, 2, 1, 8, 0, false},
        {"EndpointSixteen", usbip::CMD_SUBMIT, 1, 16, 8, 0, false},
        {"EndpointFifteen", usbip::CMD_SUBMIT, 1, 15, 8, 0, true},
        {"UnlinkIsNotChecked", usbip::CMD_UNLINK, 7, 99, 0, 0, true},
    };
    for (const RequestCase& c : cases) {
        usbip::Header h;
        h.base = {c.command, 1, 4, c.direction, c.ep};
        h.cmdSubmit.transferBufferLength = c.length;
        h.cmdSubmit.numberOfPackets = c.packets;
        // checkRequest answers with a description of the problem, and an empty one means the
        // header is accepted. The text is printed too, so a failing row shows why it was refused.
        EXPECT_EQ(usbip::checkRequest(h).empty(), c.sound) << c.name << ": " << usbip::checkRequest(h);
    }
}

TEST(UsbipProtocol, OwnLimitsCanBeTighter)
{
    usbip::Header h;
    h.base = {usbip::CMD_SUBMIT, 1, 4, 0, 2};
    h.cmdSubmit.transferBufferLength = 4097;
    EXPECT_FALSE(usbip::checkRequest(h, {4096, 8}).empty());
    // The length goes back to exactly the limit, so only the packet count, 9 against 8, can cause
    // the second refusal.
    h.cmdSubmit.transferBufferLength = 4096;
    h.cmdSubmit.numberOfPackets = 9;
    EXPECT_FALSE(usbip::checkRequest(h, {4096, 8}).empty());
}

TEST(UsbipProtocol, IsoDescriptorMustLieInsideTheBuffer)
{
    EXPECT_TRUE(usbip::checkIsoDescriptor({0, 192, 0, 0}, 576).empty());
    // The end may touch the end of the buffer: 384 + 192 = 576 is accepted, while an offset of 385
    // ends at 577 and is not.
    EXPECT_TRUE(usbip::checkIsoDescriptor({384, 192, 0, 0}, 576).empty());
    EXPECT_FALSE(usbip::checkIsoDescriptor({385, 192, 0, 0}, 576).empty());
    EXPECT_FALSE(usbip::checkIsoDescriptor({0, 577, 0, 0}, 576).empty());
    // No wrap-around: offset + length beyond 32 bits is past any buffer.
    EXPECT_FALSE(usbip::checkIsoDescriptor({0xffffffff, 2, 0, 0}, 576).empty());
}

TEST(UsbipProtocol, OnlyOutRequestsCarryData)
{
    usbip::Header h;
    h.base = {usbip::CMD_SUBMIT, 1, 4, usbip::DIR_IN, 1};
    h.cmdSubmit.transferBufferLength = 512;
    h.cmdSubmit.numberOfPackets = 3;
    EXPECT_EQ(usbip::requestDataLength(h), 0u);
    // Descriptors follow the request in either direction, here 3 * 16 = 48 bytes, even though an
    // in request sends no data.
    EXPECT_EQ(usbip::requestDescriptorLength(h), 48u);
    h.base.direction = usbip::DIR_OUT;
    EXPECT_EQ(usbip::requestDataLength(h), 512u);
    // The marker has to count as no packets. Multiplied by the descriptor size like a real count,
    // it would announce a huge block.
    h.cmdSubmit.numberOfPackets = usbip::kNoIsoPackets;
    EXPECT_EQ(usbip::requestDescriptorLength(h), 0u);
}

} // namespace
