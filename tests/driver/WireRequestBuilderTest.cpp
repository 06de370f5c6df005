// The wire messages that carry the kernel's requests to a server, byte by
// byte as a server reads them: header fields (type, time-out, request id,
// address) and the payload of each request kind.

#include "driver/WireRequestBuilder.h"
#include "base/ByteReader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using Bytes = std::vector<std::uint8_t>;

using Message = MessagePtr;

// Builds the kernel's side of a request. The device id is fixed at 4, while the tests pass other
// addresses to the builder, so a message that took its address from this header would be noticed.
usbip::Header submit(std::uint32_t seqnum, std::uint32_t direction, std::uint32_t ep, std::uint32_t length,
                     std::uint32_t flags = 0)
{
    usbip::Header h;
    h.base = {usbip::CMD_SUBMIT, seqnum, 4, direction, ep};
    h.cmdSubmit.transferBufferLength = length;
    h.cmdSubmit.transferFlags = flags;
    return h;
}

Bytes payloadOf(const Message& m)
{
    return Bytes(m->payload().begin(), m->payload().end());
}

TEST(WireRequestBuilderTest, GetDescriptorBecomesAControlTransfer)
{
    usbip::Header h = submit(21, usbip::DIR_IN, 0, 18, usbip::URB_DIR_IN);
    // The setup bytes are little-endian: value 0x0100 asks for the device descriptor and length
    // 0x0012 is 18, the same as the buffer length above.
    h.cmdSubmit.setup = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    Message m(WireRequestBuilder::ctrlTransfer(h, {}, 0x1234));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type(), MSG_CTRL_TRANSFER);
    EXPECT_EQ(m->timeout(), 3000u);
    EXPECT_EQ(m->requestId(), 21u);
    EXPECT_EQ(m->address(), 0x1234u);
    EXPECT_EQ(m->payloadLength(), 16u);
    // Four bytes of endpoint, four of flags, then the eight setup bytes unchanged, 16 in all. The
    // endpoint stays 0 although the direction is IN, and URB_DIR_IN leaves no trace in the flags.
    const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
    EXPECT_EQ(payloadOf(m), expected);
    const auto& header = m->header();
    EXPECT_EQ(header.context, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(header.callback, (std::array<std::uint8_t, 8>{}));
}

TEST(WireRequestBuilderTest, ControlOutCarriesItsData)
{
    usbip::Header h = submit(5, usbip::DIR_OUT, 0, 3, usbip::URB_SHORT_NOT_OK);
    h.cmdSubmit.setup = {0x40, 0x01, 0, 0, 0, 0, 3, 0};
    const Bytes data = {7, 8, 9};
    Message m(WireRequestBuilder::ctrlTransfer(h, data, 2));
    // The 16 fixed bytes plus the three bytes of data.
    ASSERT_EQ(m->payloadLength(), 19u);
    ByteReader in(m->payload());
    // Starts at 9 so that the expected 0 has to come from the payload.
    std::uint32_t endpoint = 9;
    std::uint32_t flags = 0;
    in.u32le(endpoint);
    in.u32le(flags);
    EXPECT_EQ(endpoint, 0u);
    EXPECT_EQ(flags, 2u);
    EXPECT_EQ(Bytes(m->payload().begin() + 16, m->payload().end()), data);
}

TEST(WireRequestBuilderTest, ClearHaltNamesTheEndpointWithoutTimeOut)
{
    usbip::Header h = submit(6, usbip::DIR_OUT, 0, 0);
    // The endpoint to clear is the last argument, 0x81. The header's own endpoint is 0, since the
    // request arrives as a control transfer.
    Message m(WireRequestBuilder::clearHalt(h, 3, 0x81));
    EXPECT_EQ(m->type(), MSG_CLEAR_HALT);
    EXPECT_EQ(m->timeout(), 0u);
    EXPECT_EQ(payloadOf(m), (Bytes{0x81, 0, 0, 0}));
}

TEST(WireRequestBuilderTest, BulkInAndOut)
{
    Message in(WireRequestBuilder::bulkIntTransfer(submit(7, usbip::DIR_IN, 2, 512, usbip::URB_DIR_IN), {}, 3, 3));
    EXPECT_EQ(in->type(), MSG_BULK_INT_TRANSFER);
    EXPECT_EQ(in->timeout(), 3000u);
    EXPECT_EQ(in->payloadLength(), 13u);
    // Endpoint 2 with the IN bit gives 0x82 in four bytes, then one byte of flags, the transfer
    // type 3 from byte 5 on, and the length 512 as 00 02 00 00. That makes 13 bytes; an IN request
    // carries no data after them.
    EXPECT_EQ(payloadOf(in), (Bytes{0x82, 0, 0, 0, 0, 3, 0, 0, 0, 0x00, 0x02, 0, 0}));

    const Bytes data(512, 0x5a);
    Message out(WireRequestBuilder::bulkIntTransfer(submit(8, usbip::DIR_OUT, 2, 512), data, 3, 1));
    // The 13 fixed bytes plus 512 of data.
    EXPECT_EQ(out->payloadLength(), 525u);
    EXPECT_EQ(out->payload()[0], 0x02);
    EXPECT_EQ(out->payload()[5], 1); // interrupt
    EXPECT_EQ(Bytes(out->payload().begin() + 13, out->payload().end()), data);
}

TEST(WireRequestBuilderTest, IsochronousOutCarriesPacketLengthsThenData)
{
    usbip::Header h = submit(9, usbip::DIR_OUT, 5, 576, usbip::URB_ISO_ASAP);
    h.cmdSubmit.startFrame = 40;
    h.cmdSubmit.numberOfPackets = 3;
    // Three packets of 192 bytes laid end to end fill the buffer of 576.
    const std::vector<usbip::IsoPacketDescriptor> d = {{0, 192, 0, 0}, {192, 192, 0, 0}, {384, 192, 0, 0}};
    const Bytes data(576, 0x11);
    Message m(WireRequestBuilder::isoTransfer(h, data, d, 3));
    EXPECT_EQ(m->type(), MSG_ISO_TRANSFER);
    EXPECT_EQ(m->timeout(), 0u);
    // 17 fixed bytes (4 + 1 + 4 + 4 + 4), three packet entries of 12 bytes each and 576 of data:
    // 17 + 36 + 576 = 629.
    ASSERT_EQ(m->payloadLength(), 629u);
    ByteReader in(m->payload());
    std::uint32_t endpoint = 0, length = 0, startFrame = 0, packets = 0;
    std::uint8_t flags = 0;
    in.u32le(endpoint);
    in.u8(flags);
    in.u32le(length);
    in.u32le(startFrame);
    in.u32le(packets);
    EXPECT_EQ(endpoint, 0x05u);
    EXPECT_EQ(flags, 4);
    EXPECT_EQ(length, 576u);
    EXPECT_EQ(startFrame, 40u);
    EXPECT_EQ(packets, 3u);
    for (int i = 0; i < 3; ++i) {
        // The last two words start at 1 so that their zeros must have been read. They are zero for
        // each packet, so the offsets 192 and 384 are not sent.
        std::uint32_t l = 0, a = 1, s = 1;
        in.u32le(l);
        in.u32le(a);
        in.u32le(s);
        EXPECT_EQ(l, 192u);
        EXPECT_EQ(a, 0u);
        EXPECT_EQ(s, 0u);
    }
    EXPECT_EQ(in.remaining(), 576u);
}

TEST(WireRequestBuilderTest, UnlinkNamesTheCancelledRequestAndEndpoint)
{
    Message m(WireRequestBuilder::unlink(77, 3, 0x81));
    EXPECT_EQ(m->type(), MSG_UNLINK);
    // The message carries the number of the request being cancelled as its own request id; its
    // payload has room just for the endpoint.
    EXPECT_EQ(m->requestId(), 77u);
    EXPECT_EQ(m->timeout(), 0u);
    EXPECT_EQ(payloadOf(m), (Bytes{0x81, 0, 0, 0}));
}

TEST(WireRequestBuilderTest, OnlyTwoTransferFlagsArePassedOn)
{
    // The flags are translated, not copied: URB_SHORT_NOT_OK becomes 2 and URB_ISO_ASAP becomes 4,
    // together 6. The direction and zero-packet flags are dropped.
    EXPECT_EQ(WireRequestBuilder::transferFlags(usbip::URB_SHORT_NOT_OK | usbip::URB_ISO_ASAP), 6);
    EXPECT_EQ(WireRequestBuilder::transferFlags(usbip::URB_DIR_IN), 0);
    EXPECT_EQ(WireRequestBuilder::transferFlags(usbip::URB_ZERO_PACKET | usbip::URB_SHORT_NOT_OK), 2);
    EXPECT_EQ(WireRequestBuilder::endpointAddress(usbip::DIR_IN, 2), 0x82);
    EXPECT_EQ(WireRequestBuilder::endpointAddress(usbip::DIR_OUT, 15), 0x0f);
}

} // namespace
