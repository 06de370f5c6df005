// The staged reader of kernel requests: byte by byte, several at once,
// over a real socket pair, and hostile headers that must fail before any
// buffer is grown.
#include "driver/UsbipRequestReader.h"
#include "support/UsbipMessages.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = UsbipRequestReader::Outcome;

// The announced length is independent of the data given, so a test can promise bytes and hold them
// back. The packet count does follow the descriptors and is 0 without them.
Bytes submit(std::uint32_t seq, std::uint32_t dir, std::uint32_t ep, std::uint32_t length, const Bytes& data = {},
             const std::vector<usbip::IsoPacketDescriptor>& iso = {})
{
    usbip::CmdSubmit body;
    body.transferBufferLength = length;
    body.numberOfPackets = static_cast<std::uint32_t>(iso.size());
    return usbip::buildCmdSubmit({0, seq, 4, dir, ep}, body, data, iso);
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A connected pair of stream sockets: index 0 is handed to the reader under test, index 1 is
// written by the test. The object owns both and closes what is still open at the end.
class SocketPair {
public:
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0); }
    ~SocketPair()
    {
        closeWriter();
        ::close(fd_[0]);
    }
    int reader() const { return fd_[0]; }
    // One call must take the whole buffer. The tests write before they read, so the data has to
    // fit into the socket's own buffer, or the write would block.
    void write(const Bytes& b) { ASSERT_EQ(::write(fd_[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    void closeWriter()
    {
        if (fd_[1] >= 0)
            ::close(fd_[1]);
        // Marks the end as closed, so that the destructor, which calls this again, does not close
        // a descriptor number that may have been given out anew.
        fd_[1] = -1;
    }

private:
    int fd_[2] = {-1, -1};
};

TEST(UsbipRequestReader, CompletesEachRequestAtItsLastByteWhenFedByteByByte)
{
    const Bytes out(100, 0xab);
    const std::vector<usbip::IsoPacketDescriptor> iso = {{0, 192, 0, 0}, {192, 192, 0, 0}, {384, 192, 0, 0}};
    const Bytes isoData(576, 0x5a);
    // One request of each shape: out data, a bare header, data with descriptors, and an in request
    // that is only a header although it asks for 512 bytes.
    const Bytes stream = concat({submit(1, 0, 2, 100, out), usbip::buildCmdUnlink({0, 2, 4, 0, 0}, 1),
                                 submit(3, 0, 5, 576, isoData, iso), submit(4, 1, 1, 512)});
    // These come to 148, 196, 868 and 916. A reader that waited for the 512 bytes of the last
    // request would never complete it.
    const std::size_t ends[] = {48 + 100, 48 + 100 + 48, 48 + 100 + 48 + 48 + 576 + 48, stream.size()};

    UsbipRequestReader r;
    std::vector<std::size_t> completedAt;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        std::size_t used = 0;
        Outcome o = r.feed({&stream[i], 1}, used);
        // The byte must be consumed even when it ends one stage and starts the next, since the
        // caller will not offer it again.
        ASSERT_EQ(used, 1u);
        if (o == Outcome::NeedMore)
            continue;
        ASSERT_EQ(o, Outcome::Complete) << "at byte " << i;
        completedAt.push_back(i + 1);
        // The views are looked at right away, because the next byte fed begins another request in
        // the same reader.
        switch (completedAt.size()) {
        case 1:
            EXPECT_EQ(r.header().base.seqnum, 1u);
            EXPECT_EQ(Bytes(r.outData().begin(), r.outData().end()), out);
            EXPECT_FALSE(r.isIsochronous());
            break;
        case 2:
            EXPECT_EQ(r.header().base.command, usbip::CMD_UNLINK);
            EXPECT_EQ(r.header().cmdUnlink.seqnum, 1u);
            EXPECT_TRUE(r.outData().empty());
            break;
        case 3:
            EXPECT_TRUE(r.isIsochronous());
            EXPECT_EQ(r.outData().size(), 576u);
            ASSERT_EQ(r.isoDescriptors().size(), 3u);
            EXPECT_EQ(r.isoDescriptors()[2].offset, 384u);
            EXPECT_EQ(r.rawIsoDescriptors().size(), 48u);
            // A descriptor has 16 bytes and its length occupies bytes 4 to 7, so the lowest byte
            // of the second one is at 16 + 7. The raw form keeps the byte order of the stream.
            EXPECT_EQ(r.rawIsoDescriptors()[16 + 7], 192); // big-endian length of the second
            break;
        case 4:
            EXPECT_EQ(r.header().base.direction, usbip::DIR_IN);
            EXPECT_TRUE(r.outData().empty()); // an in request announces no data on the stream
            break;
        }
    }
    EXPECT_EQ(completedAt, std::vector<std::size_t>(std::begin(ends), std::end(ends)));
}

TEST(UsbipRequestReader, TakesOnlyTheFirstRequestOfABuffer)
{
    const Bytes first = submit(1, 0, 2, 4, {1, 2, 3, 4});
    const Bytes stream = concat({first, submit(2, 0, 2, 2, {9, 9})});
    UsbipRequestReader r;
    std::size_t used = 0;
    ASSERT_EQ(r.feed(stream, used), Outcome::Complete);
    // 52 of the 102 bytes are taken. The reader keeps none of the rest, so the caller has to offer
    // it again from this position.
    EXPECT_EQ(used, first.size());
    std::size_t more = 0;
    ASSERT_EQ(r.feed(std::span(stream).subspan(used), more), Outcome::Complete);
    EXPECT_EQ(used + more, stream.size());
    EXPECT_EQ(Bytes(r.outData().begin(), r.outData().end()), (Bytes{9, 9}));
}

struct HostileCase {
    const char* name;
    Bytes header;
};

TEST(UsbipRequestReader, HostileHeadersFailAfterTheHeaderWithoutGrowingBuffers)
{
    // These counts are set by hand because submit() derives its count from the descriptors it is
    // given.
    usbip::CmdSubmit tooMany;
    tooMany.numberOfPackets = usbip::kMaxIsoPackets + 1;
    usbip::CmdSubmit negative;
    negative.numberOfPackets = 0xfffffffe;
    const HostileCase cases[] = {
        {"HugeOutLength", submit(1, 0, 2, 0xfffffff0)},
        {"LengthJustPastLimit", submit(1, 0, 2, usbip::kMaxTransferBufferLength + 1)},
        {"TooManyPackets", usbip::buildCmdSubmit({0, 1, 4, 1, 3}, tooMany, {}, {})},
        {"NegativePacketCount", usbip::buildCmdSubmit({0, 1, 4, 0, 3}, negative, {}, {})},
        {"DirectionThree", submit(1, 3, 2, 8)},
        {"EndpointThirtyTwo", submit(1, 1, 32, 8)},
    };
    for (const HostileCase& c : cases) {
        UsbipRequestReader r;
        // Followed by bytes the reader must not take as data.
        Bytes stream = concat({c.header, Bytes(64, 0)});
        std::size_t used = 0;
        EXPECT_EQ(r.feed(stream, used), Outcome::ProtocolError) << c.name;
        // Only the 48 header bytes are consumed out of 112: the refusal comes before the stage
        // that would read data.
        EXPECT_EQ(used, usbip::kHeaderSize) << c.name;
        EXPECT_FALSE(r.protocolError().empty()) << c.name;
        // Still zero, which shows that the header was checked before its length or packet count
        // was used to size a buffer.
        EXPECT_EQ(r.bufferCapacity(), 0u) << c.name;
        // The stream cannot be trusted any more.
        EXPECT_EQ(r.feed(stream, used), Outcome::ProtocolError) << c.name;
        // The error stays until the reader is reset, and the count is set to 0 rather than left at
        // the 48 of the first call.
        EXPECT_EQ(used, 0u) << c.name;
    }
}

TEST(UsbipRequestReader, NoPacketsMarkerIsAPlainRequest)
{
    usbip::CmdSubmit body;
    body.transferBufferLength = 4;
    body.numberOfPackets = usbip::kNoIsoPackets;
    // One real descriptor is appended although the count is the marker, so the stream is 48 + 4 +
    // 16 = 68 bytes long and the reader must stop at 52.
    const usbip::IsoPacketDescriptor none[] = {{0, 0, 0, 0}};
    // Followed by bytes that would be a descriptor if the marker were a count.
    Bytes stream = concat({usbip::buildCmdSubmit({0, 1, 4, 0, 2}, body, Bytes{1, 2, 3, 4}, none)});
    UsbipRequestReader r;
    std::size_t used = 0;
    ASSERT_EQ(r.feed(stream, used), Outcome::Complete);
    EXPECT_EQ(used, 48u + 4);
    EXPECT_FALSE(r.isIsochronous());
    // The reader replaces the marker by 0, so users of the header need to know only one way of
    // saying that there are no packets.
    EXPECT_EQ(r.header().cmdSubmit.numberOfPackets, 0u);
    EXPECT_EQ(Bytes(r.outData().begin(), r.outData().end()), (Bytes{1, 2, 3, 4}));
}

TEST(UsbipRequestReader, PacketOutsideItsBufferIsAProtocolError)
{
    // The first packet fits. The second ends at 300 + 192 = 492, past the 384 bytes announced.
    // This can be found only once the descriptors have been read, not from the header.
    const std::vector<usbip::IsoPacketDescriptor> iso = {{0, 192, 0, 0}, {300, 192, 0, 0}};
    UsbipRequestReader r;
    std::size_t used = 0;
    EXPECT_EQ(r.feed(submit(1, 1, 4, 384, {}, iso), used), Outcome::ProtocolError);
    // The text has to name the offending offset.
    EXPECT_NE(r.protocolError().find("300"), std::string::npos) << r.protocolError();
}

TEST(UsbipRequestReader, UnknownCommandIsCompleteSoTheCallerCanReportIt)
{
    Bytes b = usbip::buildCmdUnlink({0, 5, 4, 0, 0}, 1);
    // Byte 3 is the low byte of the big-endian command, so the command becomes 7 and the rest of
    // the header stays intact.
    b[3] = 7;
    UsbipRequestReader r;
    std::size_t used = 0;
    ASSERT_EQ(r.feed(b, used), Outcome::Complete);
    EXPECT_EQ(r.header().base.command, 7u);
    EXPECT_EQ(r.header().base.seqnum, 5u);
}

TEST(UsbipRequestReader, BuffersAreReusedAndViewsSizedPerRequest)
{
    UsbipRequestReader r;
    std::size_t used = 0;
    ASSERT_EQ(r.feed(submit(1, 0, 2, 1000, Bytes(1000, 1)), used), Outcome::Complete);
    const std::size_t grown = r.bufferCapacity();
    EXPECT_GE(grown, 1000u);
    ASSERT_EQ(r.feed(submit(2, 0, 2, 10, Bytes(10, 2)), used), Outcome::Complete);
    // The buffer still has room for the earlier 1000 bytes, so the view must be cut to this
    // request, or old data would show behind the ten new bytes.
    EXPECT_EQ(r.outData().size(), 10u);
    EXPECT_EQ(r.outData()[0], 2);
    // A smaller request neither shrinks nor reallocates the buffer.
    EXPECT_EQ(r.bufferCapacity(), grown);
}

TEST(UsbipRequestReader, ReadsRequestsFromASocket)
{
    SocketPair s;
    // Both requests are written at once. The first readFrom must stop after its own request and
    // leave the second to be returned by the next call.
    s.write(concat({submit(1, 0, 2, 3, {7, 8, 9}), submit(2, 1, 1, 64)}));
    UsbipRequestReader r;
    ASSERT_EQ(r.readFrom(s.reader()), Outcome::Complete);
    EXPECT_EQ(Bytes(r.outData().begin(), r.outData().end()), (Bytes{7, 8, 9}));
    ASSERT_EQ(r.readFrom(s.reader()), Outcome::Complete);
    EXPECT_EQ(r.header().base.seqnum, 2u);
    s.closeWriter();
    EXPECT_EQ(r.readFrom(s.reader()), Outcome::Closed);
    // The other end closed between two requests, which is a regular end. partial() is what tells
    // this from a close in the middle of a header, since the stage is Header in both cases.
    EXPECT_FALSE(r.partial());
    EXPECT_EQ(r.stage(), UsbipRequestReader::Stage::Header);
    EXPECT_EQ(r.ioError(), 0);
}

TEST(UsbipRequestReader, ClosingMidRequestIsAPartialCloseAtItsStage)
{
    {
        SocketPair s;
        Bytes b = submit(1, 0, 2, 3);
        // 20 of the 48 header bytes, then the end of the stream.
        s.write(Bytes(b.begin(), b.begin() + 20));
        s.closeWriter();
        UsbipRequestReader r;
        EXPECT_EQ(r.readFrom(s.reader()), Outcome::Closed);
        EXPECT_TRUE(r.partial());
        EXPECT_EQ(r.stage(), UsbipRequestReader::Stage::Header);
    }
    {
        SocketPair s;
        // Only the header is written here, announcing 100 bytes; ten of them follow. The header is
        // complete by then and can still be read after the close.
        s.write(submit(1, 0, 2, 100));
        s.write(Bytes(10, 1));
        s.closeWriter();
        UsbipRequestReader r;
        EXPECT_EQ(r.readFrom(s.reader()), Outcome::Closed);
        EXPECT_TRUE(r.partial());
        EXPECT_EQ(r.stage(), UsbipRequestReader::Stage::OutData);
        EXPECT_EQ(r.header().cmdSubmit.transferBufferLength, 100u);
    }
    {
        SocketPair s;
        const std::vector<usbip::IsoPacketDescriptor> iso = {{0, 8, 0, 0}, {8, 8, 0, 0}};
        Bytes b = submit(1, 1, 4, 16, {}, iso);
        // An in request goes from the header straight to the descriptors. 31 of their 32 bytes
        // arrive, and even the first, complete one is not handed out.
        s.write(Bytes(b.begin(), b.end() - 1));
        s.closeWriter();
        UsbipRequestReader r;
        EXPECT_EQ(r.readFrom(s.reader()), Outcome::Closed);
        EXPECT_EQ(r.stage(), UsbipRequestReader::Stage::IsoDescriptors);
        EXPECT_TRUE(r.isoDescriptors().empty());
    }
}

TEST(UsbipRequestReader, ReceiveFailureIsAnIoErrorWithItsNumber)
{
    UsbipRequestReader r;
    // A descriptor of -1 makes the receive fail at once with EBADF, without any socket being set
    // up.
    EXPECT_EQ(r.readFrom(-1), Outcome::IoError);
    EXPECT_EQ(r.ioError(), EBADF);
    // Puts the reader back to its start after the failure, and the same object then reads a whole
    // request from a working socket.
    r.reset();
    SocketPair s;
    s.write(submit(1, 1, 1, 8));
    EXPECT_EQ(r.readFrom(s.reader()), Outcome::Complete);
}

} // namespace
