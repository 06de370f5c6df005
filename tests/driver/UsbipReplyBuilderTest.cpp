// Server answers turned into the replies the kernel waits for: the fields
// of each answer type, the successful SET_CONFIGURATION, and answers a
// kernel would refuse if passed on as they are (more bytes than the
// request's buffer, fewer than claimed, an isochronous answer whose packet
// lengths do not add up, an answer of the wrong kind). Every reply is
// checked against the kernel's own rules as well.

#include "driver/UsbipReplyBuilder.h"
#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>

namespace {

using Bytes = std::vector<std::uint8_t>;

using Message = MessagePtr;

Message answer(std::uint8_t type, const Bytes& payload, std::uint32_t requestId = 9, std::uint32_t address = 7)
{
    ProtocolMessage::Header h;
    h.type = type;
    h.requestId = requestId;
    h.address = address;
    h.payloadLength = static_cast<std::uint32_t>(payload.size());
    Message m = allocateMessage(h);
    if (!payload.empty())
        std::memcpy(m->payload().data(), payload.data(), payload.size());
    return m;
}

// A pending request with fixed identity: sequence number 9, device id 4 and remote address 7.
// Tests rely on these numbers when they look at the reply's header. It starts out without packets;
// isoRequest adds them.
PendingRequest request(std::uint32_t direction, std::uint32_t ep, std::uint32_t length)
{
    PendingRequest r;
    r.seqnum = 9;
    r.devid = 4;
    r.remoteAddress = 7;
    r.connectionId = 1;
    r.direction = direction;
    r.ep = ep;
    r.length = length;
    return r;
}

// Lays the packets end to end and makes the buffer exactly as long as their sum: lengths 10, 20
// and 30 give offsets 0, 10 and 30 and a length of 60.
PendingRequest isoRequest(std::uint32_t direction, const std::vector<std::uint32_t>& lengths)
{
    PendingRequest r = request(direction, 4, std::accumulate(lengths.begin(), lengths.end(), 0u));
    std::uint32_t offset = 0;
    for (std::uint32_t l : lengths) {
        r.isoDescriptors.push_back({offset, l, 0, 0});
        offset += l;
    }
    // Must equal the number of descriptors, because expectKernelTakes uses this count to find
    // where the descriptors begin in the reply.
    r.packetCount = static_cast<std::uint32_t>(lengths.size());
    r.sentType = MSG_ISO_TRANSFER;
    return r;
}

// Four little-endian bytes of result, then the data: -32 is written as e0 ff ff ff. The clear-halt
// test uses it too, as that answer is a bare status.
Bytes bulkAck(std::int32_t result, const Bytes& data = {})
{
    ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(result)).bytes(data.data(), data.size());
    return w.take();
}

// The fixed part is 16 bytes: eight zeros, then status and actual length, both little-endian. Data
// follows. The actual length is a parameter of its own so that tests can claim more than they
// attach.
Bytes ctrlAck(std::int32_t status, std::uint32_t actual, const Bytes& data = {})
{
    ByteWriter w;
    w.zeros(8).u32le(static_cast<std::uint32_t>(status)).u32le(actual).bytes(data.data(), data.size());
    return w.take();
}

// Written as 12 bytes per packet, in this order.
struct IsoPacket {
    std::uint32_t length;
    std::uint32_t actual;
    std::int32_t status;
};

// The spread form: packet i's bytes at the sum of the lengths before it.
Bytes isoAck(std::int32_t result, const std::vector<IsoPacket>& packets, const Bytes& area, std::uint32_t errors = 0,
             std::uint32_t startFrame = 0)
{
    // Three fixed words come first, then 12 bytes per packet, then the data area. With three
    // packets the area starts at 12 + 36 = 48. Nothing here makes the lengths agree with the area,
    // so tests can build answers that contradict themselves.
    ByteWriter w;
    w.u32le(static_cast<std::uint32_t>(result)).u32le(errors).u32le(startFrame);
    for (const IsoPacket& p : packets)
        w.u32le(p.length).u32le(p.actual).u32le(static_cast<std::uint32_t>(p.status));
    w.bytes(area.data(), area.size());
    return w.take();
}

// Every byte differs from its neighbours, so a shifted copy is noticed. The values wrap after 255,
// so longer runs repeat every 256 bytes.
Bytes counting(std::size_t n, std::uint8_t from = 0)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// The descriptors are the last n * 16 bytes of the tail, with any packed data in front of them, so
// they are located from the end. The tail must hold at least that many bytes, or the subtraction
// wraps.
std::vector<usbip::IsoPacketDescriptor> descriptorsOf(const UsbipReply& r, std::size_t n)
{
    std::vector<usbip::IsoPacketDescriptor> out(n);
    ByteReader in(r.tail.data() + (r.tail.size() - n * usbip::kIsoDescriptorSize), n * usbip::kIsoDescriptorSize);
    for (auto& d : out)
        usbip::parseIsoDescriptor(in, d);
    return out;
}

// What the kernel checks in every RET_SUBMIT it reads.
void expectKernelTakes(const PendingRequest& req, const UsbipReply& r)
{
    const usbip::RetSubmit& s = r.header.retSubmit;
    EXPECT_EQ(r.header.base.command, usbip::RET_SUBMIT);
    EXPECT_EQ(r.header.base.seqnum, req.seqnum);
    EXPECT_EQ(r.header.base.direction, req.direction);
    EXPECT_EQ(r.header.base.ep, req.ep);
    // Holds for failed requests as well as for successful ones.
    EXPECT_LE(s.actualLength, req.length);
    EXPECT_EQ(s.numberOfPackets, req.packetCount);
    const std::size_t descriptorBytes = req.packetCount * usbip::kIsoDescriptorSize;
    // Plain replies keep their data in inData, isochronous ones pack it into the tail ahead of the
    // descriptors. Adding both sizes and taking off the descriptors gives the data bytes for
    // either kind: 292 + 48 - 48 = 292.
    const std::size_t data = r.inData.size() + r.tail.size() - descriptorBytes;
    // An out reply may report 512 bytes moved and still carry none. Any extra byte would be read
    // as the start of the next reply.
    EXPECT_EQ(data, req.direction == usbip::DIR_IN ? s.actualLength : 0u);
    if (req.packetCount > 0) {
        // Summed in 64 bits so that large packet lengths cannot wrap around to a matching total.
        std::uint64_t sum = 0;
        for (const auto& d : descriptorsOf(r, req.packetCount)) {
            EXPECT_LE(d.actualLength, d.length);
            sum += d.actualLength;
        }
        EXPECT_EQ(sum, s.actualLength);
    }
}

// A reply views the answer's in data, so the answers live as long as the test program.
UsbipReply build(const PendingRequest& req, Message m)
{
    // Growing the vector moves only the owning pointers. The messages stay where they are, so
    // views held by earlier replies remain valid.
    static std::vector<Message> answers;
    answers.push_back(std::move(m));
    UsbipReply r;
    EXPECT_EQ(UsbipReplyBuilder::build(req, *answers.back(), r), UsbipReplyBuilder::Outcome::Reply);
    expectKernelTakes(req, r);
    return r;
}

TEST(UsbipReplyBuilderTest, BulkAnswersGiveStatusLengthAndInData)
{
    // The first three fields describe the request and the answer, the last two what the reply
    // should say. A result of zero or more becomes status 0 with that length, a negative one
    // becomes the status with length 0.
    struct Case {
        std::uint32_t direction;
        std::int32_t result;
        std::size_t sent; // data bytes after the result
        std::int32_t status;
        std::uint32_t actual;
    } cases[] = {
        {usbip::DIR_IN, 512, 512, 0, 512},
        {usbip::DIR_IN, 0, 0, 0, 0},
        {usbip::DIR_IN, -32, 0, -32, 0},
        // A negative result says nothing of how much moved: bytes after it
        // are not reported.
        {usbip::DIR_IN, -75, 16, -75, 0},
        {usbip::DIR_IN, -75, 600, -75, 0},
        {usbip::DIR_OUT, 512, 0, 0, 512},
        {usbip::DIR_OUT, -32, 8, -32, 0},
    };
    for (const Case& c : cases) {
        const PendingRequest req = request(c.direction, 1, 512);
        const Bytes data = counting(c.sent);
        const UsbipReply r = build(req, answer(MSG_BULK_INT_TRANSFER_ACK, bulkAck(c.result, data)));
        EXPECT_EQ(r.header.retSubmit.status, c.status) << c.result;
        EXPECT_EQ(r.header.retSubmit.actualLength, c.actual) << c.result;
        // For out requests the expected data is empty whatever the length, so the row reporting
        // 512 bytes compares against nothing.
        const std::size_t inBytes = c.direction == usbip::DIR_IN ? c.actual : 0;
        EXPECT_EQ(Bytes(r.inData.begin(), r.inData.end()), Bytes(data.begin(), data.begin() + inBytes)) << c.result;
        EXPECT_EQ(r.header.base.devid, 4u);
        EXPECT_EQ(r.header.retSubmit.numberOfPackets, 0u);
    }
}

TEST(UsbipReplyBuilderTest, ControlAnswerCarriesStatusLengthAndData)
{
    PendingRequest req = request(usbip::DIR_IN, 0, 64);
    // The request asks for up to 64 bytes and the device gives 18. A short answer is a success,
    // not an error.
    req.setup = usbip::SetupPacket{0x80, 6, 0x0100, 0, 64}.toBytes();
    const Bytes descriptor = counting(18, 0x12);
    const UsbipReply r = build(req, answer(MSG_CTRL_TRANSFER_ACK, ctrlAck(0, 18, descriptor)));
    EXPECT_EQ(r.header.retSubmit.status, 0);
    EXPECT_EQ(r.header.retSubmit.actualLength, 18u);
    EXPECT_EQ(Bytes(r.inData.begin(), r.inData.end()), descriptor);
    // The setup packet's request is 6, not 9, so a success here says nothing about the
    // configuration.
    EXPECT_FALSE(r.newConfiguration);
    // The 48 header bytes: command 3, the request's sequence number, devid, direction and endpoint.
    const auto bytes = r.headerBytes();
    // The header is read back from its written form to show that the bytes sent agree with the
    // fields checked above.
    ByteReader in(bytes.data(), bytes.size());
    usbip::Header back;
    ASSERT_TRUE(usbip::parseHeader(in, back));
    EXPECT_EQ(back.base.command, usbip::RET_SUBMIT);
    EXPECT_EQ(back.base.seqnum, 9u);
    EXPECT_EQ(back.base.devid, 4u);
    EXPECT_EQ(back.base.direction, usbip::DIR_IN);
    EXPECT_EQ(back.retSubmit.actualLength, 18u);
}

TEST(UsbipReplyBuilderTest, OnlyASuccessfulSetConfigurationChangesTheConfiguration)
{
    PendingRequest req = request(usbip::DIR_OUT, 0, 0);
    // Request 9 with value 2: the value is what newConfiguration must hold after a success.
    req.setup = usbip::SetupPacket{0x00, 9, 2, 0, 0}.toBytes();
    UsbipReply ok = build(req, answer(MSG_CTRL_TRANSFER_ACK, ctrlAck(0, 0)));
    ASSERT_TRUE(ok.newConfiguration);
    EXPECT_EQ(*ok.newConfiguration, 2);
    // The same request refused with -32: the device did not take the new configuration, so none
    // may be reported.
    EXPECT_FALSE(build(req, answer(MSG_CTRL_TRANSFER_ACK, ctrlAck(-32, 0))).newConfiguration);
    // SET_INTERFACE and a SET_CONFIGURATION to an interface change nothing.
    req.setup = usbip::SetupPacket{0x01, 11, 1, 1, 0}.toBytes();
    EXPECT_FALSE(build(req, answer(MSG_CTRL_TRANSFER_ACK, ctrlAck(0, 0))).newConfiguration);
    // Differs from the successful request only in the index, 1 instead of 0, and that alone must
    // keep newConfiguration empty.
    req.setup = usbip::SetupPacket{0x00, 9, 2, 1, 0}.toBytes();
    EXPECT_FALSE(build(req, answer(MSG_CTRL_TRANSFER_ACK, ctrlAck(0, 0))).newConfiguration);
}

TEST(UsbipReplyBuilderTest, ClearHaltAnswerPassesItsStatus)
{
    PendingRequest req = request(usbip::DIR_OUT, 0, 0);
    // The request went out as a clear-halt message rather than as a control transfer, so its
    // answer has a type of its own and consists of a status alone.
    req.sentType = MSG_CLEAR_HALT;
    const UsbipReply r = build(req, answer(MSG_CLEAR_HALT_ACK, bulkAck(-71)));
    EXPECT_EQ(r.kind, UsbipReply::Kind::ClearHalt);
    EXPECT_EQ(r.header.retSubmit.status, -71);
    EXPECT_EQ(r.header.retSubmit.actualLength, 0u);
    EXPECT_EQ(r.bodySize(), 0u);
}

// A reply longer than the request's buffer makes the kernel drop the device.
TEST(UsbipReplyBuilderTest, MoreThanTheBufferIsCutAndReportedAsOverflow)
{
    const PendingRequest req = request(usbip::DIR_IN, 1, 64);
    // All 1000 claimed bytes are really there, yet only the first 64 fit. The success turns into
    // the overflow status, so the caller learns that data was lost.
    const UsbipReply bulk = build(req, answer(MSG_BULK_INT_TRANSFER_ACK, bulkAck(1000, counting(1000))));
    EXPECT_EQ(bulk.header.retSubmit.actualLength, 64u);
    EXPECT_EQ(bulk.header.retSubmit.status, UsbipReplyBuilder::kOverflowStatus);
    EXPECT_EQ(Bytes(bulk.inData.begin(), bulk.inData.end()), counting(64));

    PendingRequest ctrl = request(usbip::DIR_IN, 0, 64);
    const UsbipReply c = build(ctrl, answer(MSG_CTRL_TRANSFER_ACK, ctrlAck(0, 4096, counting(4096))));
    EXPECT_EQ(c.header.retSubmit.actualLength, 64u);
    EXPECT_EQ(c.header.retSubmit.status, UsbipReplyBuilder::kOverflowStatus);

    // An out transfer cannot have moved more than it sent either.
    const PendingRequest out = request(usbip::DIR_OUT, 2, 512);
    // The claim of 70000 is capped at the 512 bytes of the request. No data is attached, as for
    // any out reply.
    const UsbipReply o = build(out, answer(MSG_BULK_INT_TRANSFER_ACK, bulkAck(70000)));
    EXPECT_EQ(o.header.retSubmit.actualLength, 512u);
    EXPECT_EQ(o.bodySize(), 0u);
}

TEST(UsbipReplyBuilderTest, ClaimedBytesThatAreNotThereAreNotReported)
{
    const PendingRequest req = request(usbip::DIR_IN, 1, 512);
    // The answer claims 512 bytes and brings 100. The reported length has to be the smaller
    // number, or the kernel would wait for 412 bytes that never follow.
    const UsbipReply r = build(req, answer(MSG_BULK_INT_TRANSFER_ACK, bulkAck(512, counting(100))));
    EXPECT_EQ(r.header.retSubmit.actualLength, 100u);
    EXPECT_EQ(r.inData.size(), 100u);

    const UsbipReply c = build(request(usbip::DIR_IN, 0, 64), answer(MSG_CTRL_TRANSFER_ACK, ctrlAck(0, 18, {})));
    EXPECT_EQ(c.header.retSubmit.actualLength, 0u);
}

TEST(UsbipReplyBuilderTest, TruncatedAnswersFailTheRequest)
{
    const PendingRequest req = request(usbip::DIR_IN, 1, 512);
    // Both sizes are below the four bytes of the result, so there is no status to pass on and the
    // request ends with the protocol status.
    for (std::size_t n : {std::size_t(0), std::size_t(3)}) {
        const UsbipReply r = build(req, answer(MSG_BULK_INT_TRANSFER_ACK, Bytes(n, 0xff)));
        EXPECT_EQ(r.header.retSubmit.status, UsbipReplyBuilder::kProtocolStatus) << n;
        EXPECT_EQ(r.header.retSubmit.actualLength, 0u);
    }
    // One byte short of the 16-byte fixed part of a control answer.
    const UsbipReply c = build(request(usbip::DIR_IN, 0, 64), answer(MSG_CTRL_TRANSFER_ACK, Bytes(15, 0)));
    EXPECT_EQ(c.header.retSubmit.status, UsbipReplyBuilder::kProtocolStatus);
    // Two of the four status bytes. Zeros must not be taken for a success here.
    const UsbipReply h = build(request(usbip::DIR_OUT, 0, 0), answer(MSG_CLEAR_HALT_ACK, Bytes(2, 0)));
    EXPECT_EQ(h.header.retSubmit.status, UsbipReplyBuilder::kProtocolStatus);
}

TEST(UsbipReplyBuilderTest, IsochronousInDataIsPackedAndDescriptorsEchoTheRequest)
{
    PendingRequest req = isoRequest(usbip::DIR_IN, {192, 192, 192});
    // Spread form: three slots of 192 bytes at 0, 192 and 384. The first is full, the second holds
    // 100 bytes followed by a gap of 92, the third is empty. Distinct fill values show which slot
    // a byte came from.
    Bytes area(576, 0);
    for (std::size_t i = 0; i < 192; ++i)
        area[i] = 0xa0;
    for (std::size_t i = 0; i < 100; ++i)
        area[192 + i] = 0xb0;
    // The result 292 is the sum of the packets' actual lengths, 192 + 100 + 0. One error and start
    // frame 77 must reach the header unchanged.
    const UsbipReply r = build(
        req, answer(MSG_ISO_TRANSFER_ACK, isoAck(292, {{192, 192, 0}, {192, 100, 0}, {192, 0, -18}}, area, 1, 77)));
    EXPECT_EQ(r.header.retSubmit.actualLength, 292u);
    EXPECT_EQ(r.header.retSubmit.startFrame, 77);
    EXPECT_EQ(r.header.retSubmit.errorCount, 1u);
    EXPECT_EQ(r.header.retSubmit.numberOfPackets, 3u);
    // In the reply the gap is gone: the 100 bytes of the second packet follow directly on the 192
    // of the first.
    Bytes expected(292, 0xb0);
    std::fill_n(expected.begin(), 192, 0xa0);
    EXPECT_EQ(Bytes(r.tail.begin(), r.tail.begin() + 292), expected);
    const auto d = descriptorsOf(r, 3);
    // The offsets stay those of the request and do not follow the packing. The third packet keeps
    // 384 although the packed data ends at 292.
    EXPECT_EQ(d[1].offset, 192u);
    EXPECT_EQ(d[2].offset, 384u);
    EXPECT_EQ(d[2].length, 192u);
    EXPECT_EQ(d[1].actualLength, 100u);
    EXPECT_EQ(d[2].status, -18);
}

// A failed isochronous transfer reports no bytes, so its packets report none
// either: the kernel drops a device whose packet lengths do not add up.
TEST(UsbipReplyBuilderTest, FailedIsochronousAnswerKeepsItsPacketsEmpty)
{
    const PendingRequest req = isoRequest(usbip::DIR_IN, {192, 192, 192});
    // The packets claim 192 + 100 bytes although the transfer as a whole failed with -71. Passed
    // on unchanged, they would add up to 292 against a reported length of 0.
    const UsbipReply r =
        build(req, answer(MSG_ISO_TRANSFER_ACK, isoAck(-71, {{192, 192, 0}, {192, 100, 0}, {192, 0, 0}}, Bytes(576))));
    EXPECT_EQ(r.header.retSubmit.status, -71);
    EXPECT_EQ(r.header.retSubmit.actualLength, 0u);
    // Only the descriptors are left, 48 bytes; the data area of the answer is dropped.
    EXPECT_EQ(r.tail.size(), 3 * usbip::kIsoDescriptorSize);
    for (const auto& d : descriptorsOf(r, 3))
        EXPECT_EQ(d.actualLength, 0u);
}

TEST(UsbipReplyBuilderTest, HostileIsochronousAnswersStayWithinTheRequest)
{
    // Two packets of 100 bytes, so neither the reported length nor the data may exceed 200,
    // whatever the answers below claim.
    const PendingRequest req = isoRequest(usbip::DIR_IN, {100, 100});
    struct Case {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"packets claim more than their slots", isoAck(0, {{100, 5000, 0}, {100, 5000, 0}}, Bytes(200, 1))},
        {"slots longer than the request's packets", isoAck(0, {{4000, 4000, 0}, {4000, 4000, 0}}, Bytes(8000, 1))},
        {"fewer packets than the request had", isoAck(0, {{100, 100, 0}}, Bytes(100, 1))},
        {"data area shorter than the packets", isoAck(0, {{100, 100, 0}, {100, 100, 0}}, Bytes(150, 1))},
        {"header only", Bytes(12, 0)},
        {"nothing", Bytes()},
    };
    for (const Case& c : cases) {
        // Names the case in failures raised inside build() and expectKernelTakes(), which do not
        // know which one is running.
        SCOPED_TRACE(c.what);
        // The returned reply is not needed: build() itself expects an outcome of Reply and runs
        // the kernel's checks. The status is left open; what matters is that the lengths agree.
        build(req, answer(MSG_ISO_TRANSFER_ACK, c.payload));
    }
}

TEST(UsbipReplyBuilderTest, IsochronousOutReportsLengthsWithoutData)
{
    // The answer has no data area at all, and for an out request that is not a shortage: the full
    // 192 + 192 = 384 bytes are still reported.
    const PendingRequest req = isoRequest(usbip::DIR_OUT, {192, 192});
    const UsbipReply r = build(req, answer(MSG_ISO_TRANSFER_ACK, isoAck(384, {{192, 192, 0}, {192, 192, 0}}, {})));
    EXPECT_EQ(r.header.retSubmit.actualLength, 384u);
    EXPECT_EQ(r.tail.size(), 2 * usbip::kIsoDescriptorSize);
}

// A reply of the other kind would carry a packet count the kernel refuses.
TEST(UsbipReplyBuilderTest, AnswerOfTheWrongKindFailsTheRequest)
{
    const PendingRequest iso = isoRequest(usbip::DIR_IN, {192, 192});
    std::string problem;
    UsbipReply r;
    // Called directly because build() does not pass on the problem text. The answer is a
    // temporary, freed at the end of this statement, so the bytes behind r.inData must not be read
    // afterwards; expectKernelTakes takes only its size.
    ASSERT_EQ(
        UsbipReplyBuilder::build(iso, *answer(MSG_BULK_INT_TRANSFER_ACK, bulkAck(384, counting(384))), r, &problem),
        UsbipReplyBuilder::Outcome::Reply);
    expectKernelTakes(iso, r);
    EXPECT_EQ(r.header.retSubmit.status, UsbipReplyBuilder::kProtocolStatus);
    EXPECT_FALSE(problem.empty());

    const PendingRequest bulk = request(usbip::DIR_IN, 1, 512);
    // The reverse mix: the answer has one packet, the request none. The packet count in the reply
    // has to come from the request.
    const UsbipReply b = build(bulk, answer(MSG_ISO_TRANSFER_ACK, isoAck(100, {{100, 100, 0}}, counting(100))));
    EXPECT_EQ(b.header.retSubmit.status, UsbipReplyBuilder::kProtocolStatus);
    EXPECT_EQ(b.header.retSubmit.numberOfPackets, 0u);
}

TEST(UsbipReplyBuilderTest, TypesThatAnswerNoRequestAreUnexpected)
{
    const PendingRequest req = request(usbip::DIR_IN, 1, 512);
    // These differ from an answer of the wrong kind, which still ends the request with an error
    // reply. Here the outcome is Unexpected, so the builder has no reply to offer.
    for (int type : {int(MSG_UNLINK_ACK), int(MSG_DEVICE_EVENT), int(MSG_ISO_TRANSFER_ACK_V2), 200}) {
        UsbipReply r;
        EXPECT_EQ(UsbipReplyBuilder::build(req, *answer(static_cast<std::uint8_t>(type), bulkAck(1)), r),
                  UsbipReplyBuilder::Outcome::Unexpected)
            << int(type);
    }
}

TEST(UsbipReplyBuilderTest, OwnRepliesForSetAddressAndUnlink)
{
    // Made from the sequence number alone, without a pending request or an answer from the server.
    // The device id is therefore 0.
    const UsbipReply a = UsbipReplyBuilder::setAddressReply(33);
    EXPECT_EQ(a.header.base.command, usbip::RET_SUBMIT);
    EXPECT_EQ(a.header.base.seqnum, 33u);
    EXPECT_EQ(a.header.base.devid, 0u);
    EXPECT_EQ(a.header.retSubmit.status, 0);
    EXPECT_EQ(a.bodySize(), 0u);

    const UsbipReply u = UsbipReplyBuilder::unlinkReply(40, 4, 1, 1, usbip::kUnlinkedStatus);
    const auto bytes = u.headerBytes();
    ByteReader in(bytes.data(), bytes.size());
    usbip::Header back;
    // Parsing the written bytes shows that the unlink body was written, and not the submit body
    // that the other replies use.
    ASSERT_TRUE(usbip::parseHeader(in, back));
    EXPECT_EQ(back.base.command, usbip::RET_UNLINK);
    EXPECT_EQ(back.base.seqnum, 40u);
    EXPECT_EQ(back.retUnlink.status, -104);
}

TEST(UsbipReplyBuilderTest, RefusalOfAnIsochronousRequestReturnsEmptyPackets)
{
    const PendingRequest iso = isoRequest(usbip::DIR_OUT, {10, 20, 30});
    UsbipReply r;
    // A refusal needs no answer, only the request and a status. It still has to return the
    // request's packets, because the kernel compares their count with its own.
    UsbipReplyBuilder::refusal(iso, UsbipReplyBuilder::kInvalidStatus, r);
    expectKernelTakes(iso, r);
    EXPECT_EQ(r.header.retSubmit.status, -22);
    const auto d = descriptorsOf(r, 3);
    EXPECT_EQ(d[2].offset, 30u);
    EXPECT_EQ(d[2].length, 30u);
    // The packet carries the same status as the whole request, and its offset and length stay as
    // they were asked for: 10 + 20 = 30.
    EXPECT_EQ(d[2].status, -22);
}

} // namespace
