// Message framing and compression over an in-memory byte stream. Frames are
// built and checked with the fake server's own codec, so that the client's
// framing is compared with the wire layout rather than with itself.

#include "AllocationProbe.h"
#include "connection/FrameHeader.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/TCPTransport.h"
#include "host/Application.h"
#include "support/FakeCodec.h"
#include "support/FakeFrameDecoder.h"
#include "support/FakeTransportOwner.h"
#include "support/MemoryTransport.h"
#include "support/TestEventLoop.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <lz4.h>
#include <memory>
#include <random>
#include <vector>

namespace {

// One mebibyte lies far above what reading a small broken frame may allocate and far below the 50
// MiB that some of those frames announce. A reader that reserves memory on the word of a header
// therefore crosses this line, and one that waits for the data does not.
constexpr std::size_t kLargeAllocation = 1 << 20;

// Repeats a 17-character phrase, so LZ4 finds long matches in it. The index stays within 0 to 16,
// which keeps the terminating zero of the literal out of the data.
std::vector<std::uint8_t> compressible(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>("usb over network "[i % 17]);
    return v;
}

// The default seed is fixed, and the standard defines the output of mt19937, so the bytes are the
// same on every run. With hardly a repeat in them, LZ4 cannot make them shorter.
std::vector<std::uint8_t> incompressible(std::size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

// Builds a message whose request id and address have four different bytes each. A swapped or
// shifted header field then shows up when whole messages are compared byte by byte.
MessagePtr makeMessage(std::uint8_t type, const std::vector<std::uint8_t>& payload)
{
    MessagePtr m = allocateMessage(type, static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), m->payload().begin());
    m->setRequestId(0x01020304);
    m->setAddress(0x0a0b0c0d);
    return m;
}

std::vector<std::uint8_t> bytesOf(const ProtocolMessage& m)
{
    return {m.bytes().begin(), m.bytes().end()};
}

// The first argument is taken by value, so temporaries are moved in and nested calls extend one
// vector instead of copying it at each level.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Frames the raw message bytes exactly as given (the header may lie).
std::vector<std::uint8_t> rawFrame(const std::vector<std::uint8_t>& message)
{
    // Never is essential here: the caller's message bytes must stand unchanged behind the frame
    // header, which then carries a compressed size of 0.
    return FakeCodec::encodeFrame(message, FakeCodec::Compression::Never);
}

// Returns the bare LZ4 block without a frame header, so that a test can put a header with sizes of
// its own choice in front of it.
std::vector<std::uint8_t> lz4Block(const std::vector<std::uint8_t>& bytes)
{
    // compressBound gives the worst-case size, so the compressor cannot run out of room. The
    // resize below then cuts the buffer to the bytes really written, which matters because the
    // block's length goes into the frame header.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(bytes.size()))));
    const int n =
        LZ4_compress_default(reinterpret_cast<const char*>(bytes.data()), reinterpret_cast<char*>(block.data()),
                             static_cast<int>(bytes.size()), static_cast<int>(block.size()));
    block.resize(static_cast<std::size_t>(n));
    return block;
}

class FramingTest : public EventLoopTest {
protected:
    // The id 7 is the number in the "Connection 7 ..." texts that the log checks expect.
    FramingTest() : owner(7) {}

    // A reader over the given bytes, owned by the test's connection.
    std::unique_ptr<MemoryTransport> reader(std::vector<std::uint8_t> bytes, bool tls = false)
    {
        // The transport is given the address of the fixture's owner, which outlives every
        // transport held in a test body. Tests steer the reader through the flags of that owner
        // and read its complaints from the log.
        auto t = std::make_unique<MemoryTransport>(std::move(bytes), tls);
        t->setConnection(&owner);
        return t;
    }

    MessagePtr read(MemoryTransport& t, Transport::ReadStatus& status) { return t.readMsg(&status); }

    FakeTransportOwner owner;
    LogCapture log;
};

// ---------------------------------------------------------------- round trips

TEST_F(FramingTest, RoundTripsAroundTheCompressionLimit)
{
    struct Case {
        const char* what;
        std::size_t payload;
        std::int32_t limit;
        bool random;
        bool compressed;
    };
    // The limit is compared with the whole message, header included: 351 + 33 = 384 is not above
    // 384 and goes raw, while 352 + 33 = 385 is compressed. Being over the limit is not enough,
    // though: the random message of 4129 bytes still goes out raw, because compressing it would
    // gain nothing.
    const Case cases[] = {
        {"header only", 0, 384, false, false},
        {"exactly the limit (351-byte payload)", 351, 384, false, false},
        {"one byte over the limit", 352, 384, false, true},
        {"large and compressible", 65536, 384, false, true},
        {"random data does not shrink", 4096, 384, true, false},
        {"limit 0 compresses small messages", 100, 0, false, true},
        {"a negative limit compresses nothing", 100000, -1, false, false},
        {"limit above the message", 1000, 2000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> payload = c.random ? incompressible(c.payload) : compressible(c.payload);
        MessagePtr m = makeMessage(MSG_REMOTE_EXEC, payload);
        // The bytes are copied before sending, so the later comparisons would also notice if
        // sendMsg changed the message it was given.
        const std::vector<std::uint8_t> original = bytesOf(*m);

        MemoryTransport writer;
        writer.setConnection(&owner);
        writer.setCompressionLimit(c.limit);
        ASSERT_TRUE(writer.sendMsg(*m, false));

        // The output is first decoded by the fake server's codec and then by the client's own
        // reader. The first step catches an error that the client's writer and reader share, which
        // a plain round trip would hide.
        FakeFrameDecoder decoder;
        decoder.feed(writer.output());
        FakeFrameDecoder::Frame frame;
        ASSERT_EQ(decoder.next(frame), FakeFrameDecoder::Result::Frame) << decoder.error();
        EXPECT_EQ(frame.compressed, c.compressed);
        if (frame.compressed) {
            EXPECT_LT(frame.compressedSize, original.size());
        }
        EXPECT_EQ(frame.message, original);
        // Nothing may be left behind the frame, or the peer would take the extra bytes for the
        // next frame header.
        EXPECT_EQ(decoder.buffered(), 0u);

        Transport::ReadStatus status;
        auto in = reader(writer.output());
        MessagePtr back = read(*in, status);
        ASSERT_TRUE(back);
        EXPECT_EQ(status, Transport::ReadStatus::Message);
        EXPECT_EQ(bytesOf(*back), original);
    }
}

// The sender alone decides whether a frame is compressed, so the reader must go by the frame
// header and not by its own limit. The same 604-byte message (33 + 571) has to come out identical
// in both modes.
TEST_F(FramingTest, ReadsFramesTheServerCompressedEitherWay)
{
    FakeMessage m;
    m.type = MSG_DEVICE_EVENT;
    m.address = 3;
    m.payload = compressible(571);
    for (auto mode : {FakeCodec::Compression::Never, FakeCodec::Compression::Always}) {
        auto in = reader(FakeCodec::frame(m, mode));
        Transport::ReadStatus status;
        MessagePtr back = read(*in, status);
        ASSERT_TRUE(back);
        EXPECT_EQ(bytesOf(*back), FakeCodec::encodeMessage(m));
    }
}

// The header goes with the more-follows flag always, the data only when
// further messages wait.
TEST_F(FramingTest, HeaderIsSentWithMoreFollowsAndDataAsAsked)
{
    for (bool more : {false, true}) {
        MemoryTransport writer;
        ASSERT_TRUE(writer.sendMsg(*makeMessage(MSG_PING, {}), more));
        const auto calls = writer.sendCalls();
        // One message makes two sends: the 8-byte frame header, then the message. The header's
        // flag stays set even when no message follows, since its own data is still to come.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].length, 8u);
        EXPECT_TRUE(calls[0].more);
        EXPECT_EQ(calls[1].length, 33u);
        EXPECT_EQ(calls[1].more, more);
        // The frame header holds the compressed size in bytes 0 to 3 and the uncompressed size in
        // bytes 4 to 7, low byte first. Byte 4 is thus the low byte of the message size.
        EXPECT_EQ(writer.output()[4], 33) << "a header-only message announces 33 bytes";
    }
}

// With pieces of 3 bytes even the 8-byte frame header takes several receives, so the reader has to
// gather headers and data alike. It must also stop exactly at the end of each frame, or the next
// one would start at the wrong byte.
TEST_F(FramingTest, BackToBackMessagesInSmallPiecesComeOutWhole)
{
    FakeMessage a;
    a.type = MSG_PING_ACK;
    FakeMessage b;
    b.type = MSG_SERVER_NOTICE;
    b.payload = compressible(5000);
    FakeMessage c;
    c.type = MSG_DEVICE_EVENT;
    c.payload = incompressible(700);
    auto in = reader(concat(concat(FakeCodec::frame(a), FakeCodec::frame(b, FakeCodec::Compression::Auto)),
                            FakeCodec::frame(c, FakeCodec::Compression::Auto)));
    // As on a system whose receives return short reads.
    in->setChunk(3);
    Transport::ReadStatus status;
    for (const FakeMessage* expected : {&a, &b, &c}) {
        MessagePtr m = read(*in, status);
        ASSERT_TRUE(m);
        EXPECT_EQ(bytesOf(*m), FakeCodec::encodeMessage(*expected));
    }
    // The stream ends on a frame boundary here, which counts as Closed. An end inside a frame
    // would be Truncated.
    EXPECT_FALSE(read(*in, status));
    EXPECT_EQ(status, Transport::ReadStatus::Closed);
}

TEST_F(FramingTest, CompressionBufferIsReusedAndCanBeReleased)
{
    MemoryTransport writer;
    ASSERT_TRUE(writer.sendMsg(*makeMessage(MSG_REMOTE_EXEC, compressible(20000)), true));
    // The smaller message follows the larger one on purpose. A reused buffer is bigger than this
    // block, so the length sent must be the compressed size and not the size of the buffer.
    ASSERT_TRUE(writer.sendMsg(*makeMessage(MSG_REMOTE_EXEC, compressible(1000)), false));
    // After the release the next compressed send has to obtain a buffer again, which the 3000-byte
    // message checks.
    writer.releaseCompressionBuffer();
    ASSERT_TRUE(writer.sendMsg(*makeMessage(MSG_REMOTE_EXEC, compressible(3000)), false));
    FakeFrameDecoder decoder;
    decoder.feed(writer.output());
    FakeFrameDecoder::Frame frame;
    for (std::size_t size : {20000u, 1000u, 3000u}) {
        ASSERT_EQ(decoder.next(frame), FakeFrameDecoder::Result::Frame);
        EXPECT_TRUE(frame.compressed);
        EXPECT_EQ(frame.message.size(), 33 + size);
    }
}

// ---------------------------------------------------------------- size bounds

TEST_F(FramingTest, MessageOverTheLimitIsRefusedAndStaysWithTheCaller)
{
    // A 33-byte block whose header announces one byte more than the limit:
    // the refusal must come from the header alone, before any payload is read.
    MessagePtr m = allocateMessage(MSG_REMOTE_EXEC, 0);
    // The payload length sits at offset 29 of the message header, low byte first. The claim is
    // 52428768, or 0x031fffe0, so bytes 29 to 32 become e0 ff 1f 03, and with the 33 header bytes
    // the message counts as 52428801 bytes.
    const std::uint32_t claimed = 52428801 - 33;
    for (int i = 0; i < 4; ++i)
        m->data()[29 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    MemoryTransport writer;
    writer.setConnection(&owner);
    EXPECT_FALSE(writer.sendMsg(*m, false));
    // A message that is too big marks the connection as failed, unlike a failed write. The output
    // stays empty as well: the check comes before the frame header is sent, so the peer is not
    // left waiting for a message that does not follow.
    EXPECT_TRUE(owner.error);
    EXPECT_TRUE(writer.output().empty());
    EXPECT_EQ(log.countContaining("Msg too big (52428801 bytes) to send!", wxLOG_Error), 1u);
}

// The bound is inclusive: 33 + kMaxPayloadLength is exactly 52428800 bytes. The mostly zero
// payload shrinks to a small block, so the test also holds the reader's plausibility check to
// accepting a block that really expands by a factor of about 250.
TEST_F(FramingTest, MessageOfExactlyTheLimitGoesThroughBothWays)
{
    MessagePtr m = allocateMessage(MSG_REMOTE_EXEC, ProtocolMessage::kMaxPayloadLength);
    ASSERT_TRUE(m);
    m->payload()[12345] = 0x42;
    const std::uint8_t* original = m->data();
    (void)original;
    MemoryTransport writer;
    ASSERT_TRUE(writer.sendMsg(*m, false));
    EXPECT_LT(writer.output().size(), 1u << 20) << "zeros compress";

    Transport::ReadStatus status;
    auto in = reader(writer.output());
    MessagePtr back = read(*in, status);
    ASSERT_TRUE(back) << "a block decoding to 52,428,800 bytes is within the bound";
    EXPECT_EQ(back->size(), 52428800u);
    EXPECT_EQ(back->payload()[12345], 0x42);
}

// The raw counterpart: frame header and message header must agree, so the payload length is
// 52428800 - 33 = 52428767. The mark in the last byte shows that the data was read to its very
// end.
TEST_F(FramingTest, RawFrameAnnouncingExactlyTheLimitIsAccepted)
{
    std::vector<std::uint8_t> message(52428800, 0);
    const std::uint32_t length = 52428800 - 33;
    for (int i = 0; i < 4; ++i)
        message[29 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    message.back() = 0x99;
    auto in = reader(rawFrame(message));
    Transport::ReadStatus status;
    MessagePtr back = read(*in, status);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 52428800u);
    EXPECT_EQ(back->payload().back(), 0x99);
}

// ---------------------------------------------------------------- corrupt frames

TEST_F(FramingTest, CorruptFramesFailWithoutLargeAllocations)
{
    const std::vector<std::uint8_t> message =
        FakeCodec::encodeMessage({MSG_SERVER_NOTICE, 0, 0, {}, {}, 0, compressible(1000 - 33)});
    const std::vector<std::uint8_t> block = lz4Block(message);
    const auto blockSize = static_cast<std::uint32_t>(block.size());
    // A header claiming a payload of 5 bytes in a message of 1000.
    std::vector<std::uint8_t> lying = message;
    // The true payload length is 967, or 0x03c7, which fills two bytes. Setting byte 29 alone
    // would leave the 03 in byte 30 and announce 773 bytes, so the upper bytes are cleared too.
    lying[29] = 5;
    lying[30] = lying[31] = lying[32] = 0;
    const std::vector<std::uint8_t> lyingBlock = lz4Block(lying);

    // Only these 33 bytes follow a frame header that announces 50 MiB. The mismatch has to be
    // found from the message header alone; a reader that first waited for the rest would report
    // Truncated instead of Corrupt.
    std::vector<std::uint8_t> shortHeaderClaim = FakeCodec::encodeMessage({MSG_SERVER_NOTICE, 0, 0, {}, {}, 0, {}});
    shortHeaderClaim[29] = 10;

    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        const char* logged;
    };
    // The cases run from checks on the sizes alone to checks on decoded data. An LZ4 byte can
    // yield about 255 bytes at most, so 20 bytes cannot become 52428800 and are refused by their
    // sizes, whereas 10 bytes could become 1000 and fail in the decoder. Where the block comes
    // from the compressor, the expected text stops before its size, which depends on the LZ4
    // library.
    const Case cases[] = {
        {"compressed size over the bound", FakeCodec::frameHeader(52428801, 100),
         "Data stream corruption, compressedSize=52428801, uncompressedSize=100"},
        {"uncompressed size over the bound", FakeCodec::frameHeader(0, 52428801),
         "Data stream corruption, compressedSize=0, uncompressedSize=52428801"},
        {"both over the bound", FakeCodec::frameHeader(0xffffffff, 0xffffffff),
         "Data stream corruption, compressedSize=4294967295, uncompressedSize=4294967295"},
        {"a block that cannot expand that far", concat(FakeCodec::frameHeader(20, 52428800), incompressible(20)),
         "Data stream corruption, compressedSize=20, uncompressedSize=52428800"},
        {"message shorter than a header", concat(FakeCodec::frameHeader(0, 20), std::vector<std::uint8_t>(20)),
         "a message of 20 bytes is shorter than its header"},
        {"raw header announcing another payload length", concat(FakeCodec::frameHeader(0, 52428800), shortHeaderClaim),
         "a message of 52428800 bytes announces a payload of 10 bytes"},
        {"block decodes to fewer bytes than announced", concat(FakeCodec::frameHeader(blockSize, 1010), block),
         "Message decompression error (1010:"},
        {"block decodes to more bytes than announced", concat(FakeCodec::frameHeader(blockSize, 990), block),
         "Message decompression error (990:"},
        {"block that is not LZ4", concat(FakeCodec::frameHeader(10, 1000), std::vector<std::uint8_t>(10, 0xff)),
         "Message decompression error (1000:10:"},
        {"decoded header announcing another payload length",
         concat(FakeCodec::frameHeader(static_cast<std::uint32_t>(lyingBlock.size()), 1000), lyingBlock),
         "a message of 1000 bytes announces a payload of 5 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        auto in = reader(c.stream);
        Transport::ReadStatus status;
        // The probe is created after the transport has its input and is read before the checks
        // run, so that the figure reflects the read and not the work of the test around it.
        AllocationProbe probe;
        MessagePtr m = read(*in, status);
        const std::size_t largest = probe.largest();
        EXPECT_FALSE(m);
        EXPECT_EQ(status, Transport::ReadStatus::Corrupt);
        EXPECT_LT(largest, kLargeAllocation);
        EXPECT_EQ(log.countContaining(c.logged, wxLOG_Error), 1u);
    }
}

// Unlike the corrupt frames, these sizes are within bounds and agree with each other, so no check
// can refuse them. The allocation stays small only if the buffer grows with the bytes that arrive.
TEST_F(FramingTest, TruncatedStreamsAllocateOnlyWhatArrived)
{
    std::vector<std::uint8_t> bigHeader(33, 0);
    const std::uint32_t length = 52428800 - 33;
    for (int i = 0; i < 4; ++i)
        bigHeader[29 + i] = static_cast<std::uint8_t>(length >> (8 * i));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> stream;
        Transport::ReadStatus status;
    };
    // Closed is kept for an end before the first byte of a frame. Three bytes of a frame header,
    // or a complete one with no message behind it, already count as Truncated, though the log line
    // is the same for both.
    const Case cases[] = {
        {"nothing at all", {}, Transport::ReadStatus::Closed},
        {"part of a frame header", {0x21, 0, 0}, Transport::ReadStatus::Truncated},
        {"a header announcing 50 MiB raw, then 1000 bytes",
         concat(concat(FakeCodec::frameHeader(0, 52428800), bigHeader), compressible(1000)),
         Transport::ReadStatus::Truncated},
        {"a header announcing a 50 MiB block, then 100 bytes",
         concat(FakeCodec::frameHeader(52428800, 52428800), compressible(100)), Transport::ReadStatus::Truncated},
        {"a frame header only", FakeCodec::frameHeader(0, 40), Transport::ReadStatus::Truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        auto in = reader(c.stream);
        Transport::ReadStatus status;
        AllocationProbe probe;
        MessagePtr m = read(*in, status);
        const std::size_t largest = probe.largest();
        EXPECT_FALSE(m);
        EXPECT_EQ(status, c.status);
        EXPECT_LT(largest, kLargeAllocation);
        EXPECT_EQ(log.countContaining("Connection 7 remotely disconnected gracefully (rx)", wxLOG_Message), 1u);
    }
}

// The probe itself: a whole large frame is seen being allocated.
TEST_F(FramingTest, ProbeSeesTheBlockOfAWholeLargeFrame)
{
    // The upper bounds in the tests above would also hold for a probe that saw nothing. The
    // payload of 2 MiB is twice kLargeAllocation, so this read has to exceed the threshold used
    // there.
    FakeMessage big;
    big.type = MSG_REMOTE_EXEC_RESPONSE;
    big.payload = compressible(2 << 20);
    auto in = reader(FakeCodec::frame(big, FakeCodec::Compression::Auto));
    Transport::ReadStatus status;
    AllocationProbe probe;
    MessagePtr m = read(*in, status);
    ASSERT_TRUE(m);
    EXPECT_GE(probe.largest(), m->size());
}

// A valid frame follows the zero header, so Closed must come from the two zeros and not from the
// stream running out. The sizes are also not reported as corruption, although 0 is less than the
// 33 bytes of a message header.
TEST_F(FramingTest, FrameWithBothSizesZeroIsAGracefulEnd)
{
    auto in = reader(concat(FakeCodec::frameHeader(0, 0), FakeCodec::frame({MSG_PING_ACK, 0, 0, {}, {}, 0, {}})));
    Transport::ReadStatus status;
    EXPECT_FALSE(read(*in, status));
    EXPECT_EQ(status, Transport::ReadStatus::Closed);
    EXPECT_EQ(log.countContaining("Connection 7 remotely disconnected gracefully (rx)"), 1u);
}

// Frame data arrives in pieces that grow only as data does; a transport
// whose reads must match the peer's writes reads it in one request.
TEST_F(FramingTest, ReadRequestsGrowWithTheDataUnlessWholeWritesAreRequired)
{
    FakeMessage big;
    big.type = MSG_REMOTE_EXEC_RESPONSE;
    big.payload = incompressible(1 << 20);
    const std::vector<std::uint8_t> frame = FakeCodec::frame(big);
    // The message has 1048609 bytes. With whole writes required, one request covers the 1048576
    // bytes behind the message header; otherwise no request may exceed 524304 bytes, half the
    // message. Random data is used so that compression cannot make the transfer smaller.
    const std::size_t messageSize = 33 + (1u << 20);
    for (bool whole : {false, true}) {
        auto in = reader(frame);
        in->setReadsWholeWrites(whole);
        Transport::ReadStatus status;
        ASSERT_TRUE(read(*in, status));
        // The message header first, then the rest.
        if (whole) {
            EXPECT_EQ(in->largestRead(), messageSize - 33);
        } else {
            EXPECT_LE(in->largestRead(), messageSize / 2);
        }
    }
}

// ---------------------------------------------------------------- failure texts

struct FailureCase {
    // The value that the failing read or write returns, with the error number set beside it. 0
    // means that the peer ended the connection in order; for -1 the error number picks the text.
    ssize_t result;
    int error;
    const char* headerText;
    const char* dataText;
};

// For reads the texts differ between frame header and data only in the general case, the last row.
// Its "error 5, Input/output error" is the number and wording of EIO on Linux.
const FailureCase kReadFailures[] = {
    {0, 0, "Connection 7 remotely disconnected gracefully (rx)", "Connection 7 remotely disconnected gracefully (rx)"},
    {-1, ECONNRESET, "Connection 7 remotely disconnected abruptly (rx)",
     "Connection 7 remotely disconnected abruptly (rx)"},
    {-1, EINTR, "Connection 7 socket closed (rx)", "Connection 7 socket closed (rx)"},
    {-1, 0, "Connection 7 closed (rx)", "Connection 7 closed (rx)"},
    {-1, EIO, "Connection 7 receiving msg size didnt complete due to error 5, Input/output error",
     "Connection 7 receiving msg data didnt complete due to error 5, Input/output error"},
};

// The status depends on the result first: a negative one is IoError wherever it occurs. For 0 the
// position decides, Closed before a frame and Truncated inside it. One failure must give exactly
// one log line, so a caller need not report it again.
TEST_F(FramingTest, ReadFailuresAreLoggedByResultAndErrorNumber)
{
    for (const FailureCase& c : kReadFailures) {
        for (bool inData : {false, true}) {
            SCOPED_TRACE(inData ? c.dataText : c.headerText);
            log.clear();
            // In the data: a frame of 40 bytes of which 10 arrive.
            auto in = reader(inData ? concat(FakeCodec::frameHeader(0, 40), std::vector<std::uint8_t>(10))
                                    : std::vector<std::uint8_t>());
            in->setReadEnd(c.result, c.error);
            Transport::ReadStatus status;
            EXPECT_FALSE(read(*in, status));
            EXPECT_EQ(status, c.result < 0 ? Transport::ReadStatus::IoError
                              : inData     ? Transport::ReadStatus::Truncated
                                           : Transport::ReadStatus::Closed);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].text, inData ? c.dataText : c.headerText);
            EXPECT_EQ(log.lines()[0].level, static_cast<wxLogLevel>(wxLOG_Message));
        }
    }
}

// Once the sending side has ended, a failing read is an expected part of closing the connection.
// The read still returns no message, but even errors such as EIO must not reach the log.
TEST_F(FramingTest, ReadFailureIsSilentOnceTheSendSideEnded)
{
    owner.txEnded = true;
    for (const FailureCase& c : kReadFailures) {
        auto in = reader({});
        in->setReadEnd(c.result, c.error);
        Transport::ReadStatus status;
        EXPECT_FALSE(read(*in, status));
    }
    EXPECT_TRUE(log.lines().empty());
}

// On a TLS transport the number comes from the last library error, -0x7880 = -30848, while the
// text still belongs to the error number EIO. The two parts of the line thus have different
// sources.
TEST_F(FramingTest, TlsReadFailureShowsTheLibraryCode)
{
    auto in = reader({}, true);
    in->setReadEnd(-0x7880, EIO);
    in->setLastSSLError(-0x7880);
    Transport::ReadStatus status;
    EXPECT_FALSE(read(*in, status));
    EXPECT_EQ(log.countContaining("Connection 7 receiving msg size didnt complete due to error -30848, "
                                  "Input/output error"),
              1u);
}

// Here the texts tell the two sends apart in every row: "tx size" or "msg size" for the frame
// header, the plain form for the message behind it.
const FailureCase kWriteFailures[] = {
    {0, 0, "Connection 7 remotely disconnected gracefully (tx size)",
     "Connection 7 remotely disconnected gracefully (tx)"},
    {-1, ECONNRESET, "Connection 7 remotely disconnected abruptly (tx size)",
     "Connection 7 remotely disconnected abruptly (tx)"},
    {-1, EINTR, "Connection 7 socket closed (tx size)", "Connection 7 socket closed (tx)"},
    {-1, 0, "Connection 7 closed (tx size)", "Connection 7 closed (tx)"},
    {-1, EIO, "Connection 7 sending msg size didnt complete due to error 5, Input/output error",
     "Connection 7 sending msg didnt complete due to error 5, Input/output error"},
};

TEST_F(FramingTest, WriteFailuresAreLoggedAndLeaveTheMessageWithTheCaller)
{
    for (const FailureCase& c : kWriteFailures) {
        // A limit of 3 bytes stops inside the 8-byte frame header, and 13 stops 5 bytes into the
        // message, so both sends of sendMsg are made to fail.
        for (bool inData : {false, true}) {
            SCOPED_TRACE(inData ? c.dataText : c.headerText);
            log.clear();
            MemoryTransport writer;
            writer.setConnection(&owner);
            // In the data: the header and 5 more bytes get through.
            writer.setWriteLimit(inData ? 13 : 3, c.result, c.error);
            MessagePtr m = makeMessage(MSG_CUSTOM_EVENT, compressible(50));
            EXPECT_FALSE(writer.sendMsg(*m, false));
            EXPECT_EQ(m->payloadLength(), 50u) << "still the caller's";
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].text, inData ? c.dataText : c.headerText);
        }
    }
    EXPECT_FALSE(owner.error) << "only a message too big marks the connection";
}

// The mirror image of the silent read failure: here the ended receive side keeps a failed write
// out of the log. The limit of 0 makes the first send fail, and sendMsg still has to return false.
TEST_F(FramingTest, WriteFailureIsSilentOnceTheReceiveSideEnded)
{
    owner.rxEnded = true;
    MemoryTransport writer;
    writer.setConnection(&owner);
    writer.setWriteLimit(0, -1, EPIPE);
    MessagePtr m = makeMessage(MSG_PING, {});
    EXPECT_FALSE(writer.sendMsg(*m, false));
    EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------- stop requests

TEST_F(FramingTest, StopRequestInTheMiddleOfAMessageReturnsNoPartOfIt)
{
    FakeMessage m;
    m.type = MSG_SERVER_NOTICE;
    m.payload = compressible(200);
    auto in = reader(FakeCodec::frame(m));
    in->setChunk(10);
    // The flag goes up from within a receive, as a request from elsewhere could arrive halfway
    // through a message. At 40 bytes the 8-byte frame header is already consumed, hence Truncated
    // and not Closed. The small chunks matter: a single large receive could take all the input
    // before the flag is looked at.
    in->setOnRecv([this](std::size_t total) {
        if (total >= 40)
            owner.rxStopRequested = true;
    });
    Transport::ReadStatus status;
    EXPECT_FALSE(read(*in, status));
    EXPECT_EQ(status, Transport::ReadStatus::Truncated);
    EXPECT_GT(in->inputLeft(), 0u) << "nothing is read after the stop request";
}

// The flag is checked before the first receive, so all 8 + 33 = 41 bytes of the frame remain. As
// no part of a frame was taken, the status is Closed.
TEST_F(FramingTest, StopRequestBeforeAReadReadsNothing)
{
    owner.rxStopRequested = true;
    auto in = reader(FakeCodec::frame({MSG_PING_ACK, 0, 0, {}, {}, 0, {}}));
    Transport::ReadStatus status;
    EXPECT_FALSE(read(*in, status));
    EXPECT_EQ(status, Transport::ReadStatus::Closed);
    EXPECT_EQ(in->inputLeft(), 41u);
}

// ---------------------------------------------------------------- settings

// Answers readInt from one value; everything else is unused here.
class LimitSettings : public Application {
public:
    explicit LimitSettings(bool present, int value) : present_(present), value_(value) {}
    bool writeString(const wxString&, const wxString&) override { return false; }
    bool writeBool(const wxString&, bool) override { return false; }
    bool writeLong(const wxString&, std::int32_t, bool) override { return false; }
    bool readString(const wxString&, wxString&) override { return false; }
    bool readString(const wxString&, wxString& out, const wxString& d) override
    {
        out = d;
        return false;
    }
    wxString readString(const wxString&, const wxString& d) override { return d; }
    bool readLong(const wxString&, std::int32_t& out, std::int32_t d) override
    {
        out = d;
        return false;
    }
    int readInt(const wxString& key, int d) override
    {
        // The key is recorded so that the test can check which setting was asked for and how
        // often.
        keys.push_back(key);
        // Presence is a flag of its own because any number, negative ones included, can be a
        // stored value. When absent, the caller's default is passed back, which makes the default
        // visible to the test.
        return present_ ? value_ : d;
    }
    std::int32_t readLong(const wxString&, std::int32_t d) override { return d; }
    bool readBool(const wxString&, bool d) override { return d; }
    wxString getConnectionIpAsString(std::uint16_t) override { return wxString(); }
    wxString getSSLPeerInfoString(std::uint16_t) override { return wxString(); }
    wxString getLogPath() override { return wxString(); }
    bool hasCmdLineArg(const wxString&) override { return false; }
    std::vector<wxString> keys;

private:
    bool present_;
    int value_;
};

// With no setting stored, the limit must be the default of 384 and not the stub's 0, which would
// compress small messages too. A stored -5 is kept as it is and not clamped, since a negative
// limit is the way to turn compression off.
TEST_F(FramingTest, CompressionLimitIsReadFromTheSettingsAtConstruction)
{
    LimitSettings absent(false, 0);
    TCPTransport a(-1, &absent, "server", 7575, false);
    EXPECT_EQ(a.getCompressionLimit(), 384);
    ASSERT_EQ(absent.keys.size(), 1u);
    EXPECT_EQ(absent.keys[0], "/Transport/CompressionLimit");

    LimitSettings set(true, -5);
    TCPTransport b(-1, &set, "server", 7575, false);
    EXPECT_EQ(b.getCompressionLimit(), -5);
}

} // namespace
