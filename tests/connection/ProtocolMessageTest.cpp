// The wire message block: layout of the packed header, allocation and copies.

#include "connection/ProtocolMessage.h"
#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Copies header and payload together, so a test compares the block as one value and gtest prints
// the bytes on a mismatch.
std::vector<std::uint8_t> blockBytes(const ProtocolMessage& m)
{
    return {m.bytes().begin(), m.bytes().end()};
}

TEST(ProtocolMessage, HeaderOnlyMessageIsA33ByteZeroBlock)
{
    MessagePtr m = allocateMessage(MSG_PING, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 33u);
    std::vector<std::uint8_t> expected(33, 0);
    expected[0] = 10;
    EXPECT_EQ(blockBytes(*m), expected);
    EXPECT_TRUE(m->payload().empty());
}

TEST(ProtocolMessage, PayloadIsZeroFilledAndFollowsTheHeader)
{
    MessagePtr m = allocateMessage(MSG_DEVICE_EVENT, 571);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 33u + 571u);
    EXPECT_EQ(m->payload().data(), m->data() + 33);
    for (std::uint8_t b : m->payload())
        ASSERT_EQ(b, 0);
    const std::vector<std::uint8_t> lengthBytes(m->data() + 29, m->data() + 33);
    EXPECT_EQ(lengthBytes, (std::vector<std::uint8_t>{0x3b, 0x02, 0, 0}));
}

// Every field at its odd offset, little-endian, byte-exact.
TEST(ProtocolMessage, FieldsLieAtTheirPackedOffsets)
{
    ProtocolMessage::Header h;
    h.type = MSG_BULK_INT_TRANSFER;
    h.timeout = 0x04030201;
    h.requestId = 0x08070605;
    h.context = {0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
    h.callback = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
    h.address = 0x1c1b1a19;
    h.payloadLength = 2;
    MessagePtr m = allocateMessage(h);
    ASSERT_TRUE(m);
    m->payload()[0] = 0xaa;
    m->payload()[1] = 0xbb;
    const std::vector<std::uint8_t> expected = {
        18,                                             // type
        0x01, 0x02, 0x03, 0x04,                         // timeout at 1
        0x05, 0x06, 0x07, 0x08,                         // request id at 5
        0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, // context at 9
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, // callback at 17
        0x19, 0x1a, 0x1b, 0x1c,                         // address at 25
        0x02, 0x00, 0x00, 0x00,                         // payload length at 29
        0xaa, 0xbb,
    };
    EXPECT_EQ(blockBytes(*m), expected);
    EXPECT_EQ(m->header(), h);
    EXPECT_EQ(m->timeout(), 0x04030201u);
    EXPECT_EQ(m->requestId(), 0x08070605u);
    EXPECT_EQ(m->address(), 0x1c1b1a19u);
}

TEST(ProtocolMessage, SettersWriteOnlyTheirField)
{
    MessagePtr m = allocateMessage(MSG_CTRL_TRANSFER, 4);
    ASSERT_TRUE(m);
    m->setTimeout(3000);
    m->setRequestId(0xdeadbeef);
    m->setAddress(0x01020304);
    m->setType(MSG_UNLINK);
    std::vector<std::uint8_t> expected(37, 0);
    expected[0] = 30;
    expected[1] = 0xb8;
    expected[2] = 0x0b;
    expected[5] = 0xef;
    expected[6] = 0xbe;
    expected[7] = 0xad;
    expected[8] = 0xde;
    expected[25] = 0x04;
    expected[26] = 0x03;
    expected[27] = 0x02;
    expected[28] = 0x01;
    expected[29] = 4;
    EXPECT_EQ(blockBytes(*m), expected);
}

// The block's size is fixed at allocation: rewriting the header cannot make
// a consumer read past the end.
TEST(ProtocolMessage, SetHeaderKeepsThePayloadLength)
{
    MessagePtr m = allocateMessage(MSG_CUSTOM_EVENT, 5);
    ProtocolMessage::Header h = m->header();
    h.payloadLength = 5000;
    h.address = 7;
    m->setHeader(h);
    EXPECT_EQ(m->payloadLength(), 5u);
    EXPECT_EQ(m->address(), 7u);
}

TEST(ProtocolMessage, ConnectionClosedCarriesAWidenedConnectionId)
{
    MessagePtr m = allocateMessage(MSG_CONNECTION_CLOSED, 0);
    const std::uint16_t connectionId = 0xfffe;
    m->setAddress(connectionId);
    EXPECT_EQ(m->data()[25], 0xfe);
    EXPECT_EQ(m->data()[26], 0xff);
    EXPECT_EQ(m->data()[27], 0x00);
    EXPECT_EQ(m->data()[28], 0x00);
    EXPECT_EQ(m->address(), 0xfffeu);
}

TEST(ProtocolMessage, AllocationIsBoundedByTheMessageLimit)
{
    MessagePtr largest = allocateMessage(MSG_REMOTE_EXEC, ProtocolMessage::kMaxPayloadLength);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 52428800u);
    EXPECT_EQ(allocateMessage(MSG_REMOTE_EXEC, ProtocolMessage::kMaxPayloadLength + 1), nullptr);
    EXPECT_EQ(allocateMessage(MSG_REMOTE_EXEC, 0xffffffffu), nullptr);
}

TEST(ProtocolMessage, HeaderReadNeedsAllThirtyThreeBytes)
{
    const std::vector<std::uint8_t> shortHeader(32, 0);
    ByteReader r(shortHeader);
    ProtocolMessage::Header h;
    h.address = 99;
    EXPECT_FALSE(ProtocolMessage::Header::read(r, h));
    EXPECT_EQ(h.address, 99u) << "a failed read leaves the output alone";

    ByteWriter w;
    ProtocolMessage::Header written;
    written.type = 3;
    // Little-endian this is 00 00 00 01, so the only non-zero length byte is the 33rd. The read
    // succeeds although no payload follows, because it looks at the header alone.
    written.payloadLength = 0x01000000;
    written.write(w);
    ASSERT_EQ(w.size(), 33u);
    ByteReader r2(w.data());
    ASSERT_TRUE(ProtocolMessage::Header::read(r2, h));
    EXPECT_EQ(h, written);
}

TEST(ProtocolMessage, CopyAcceptsOnlyAWholeMessage)
{
    MessagePtr original = allocateMessage(MSG_SERVER_NOTICE, 3);
    original->payload()[2] = 0x7f;
    const std::vector<std::uint8_t> bytes = blockBytes(*original);

    MessagePtr copy = copyMessage(bytes);
    ASSERT_TRUE(copy);
    EXPECT_EQ(blockBytes(*copy), bytes);

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::uint8_t> longer = bytes;
    longer.push_back(0);
    const Case cases[] = {
        {"empty", {}},
        {"header cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20)},
        {"payload cut short", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1)},
        {"trailing byte", longer},
    };
    for (const Case& c : cases)
        EXPECT_EQ(copyMessage(c.bytes), nullptr) << c.what;
}

TEST(ProtocolMessage, FreeIgnoresNull)
{
    MessageDeleter{}(nullptr);
}

} // namespace
