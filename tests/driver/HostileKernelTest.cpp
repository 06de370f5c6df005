// The bridge's usbip side against requests written byte by byte, over the
// whole path to a fake server: requests the bridge answers itself
// (SET_ADDRESS, every unlink), clear-halt requests, requests no kernel
// sends (bad packet counts, lengths and descriptors past their limits,
// unknown commands, repeated sequence numbers, unknown endpoints and
// devices, a header cut short) and what reaches the server for each. A
// request answered on the wire is awaited; a request that must produce
// nothing is followed by a SET_ADDRESS, whose reply then comes first.

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "support/BridgeRig.h"
#include "support/RawUsbipKernel.h"
#include "support/TestEventLoop.h"
#include "support/UsbipMessages.h"

#include <gtest/gtest.h>

#include <mutex>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kWait = 10s;

BridgeRig::Options rawKernel(RawUsbipKernel* kernel)
{
    BridgeRig::Options o;
    o.kernelInterface = kernel;
    return o;
}

class HostileKernelTest : public EventLoopTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.start()) << rig.lastError();
        rig.requestUse();
        std::optional<RawUsbipKernel::Attached> a;
        ASSERT_TRUE(rig.pumpUntil([&] { return (a = raw.waitForAttach(0, 0ms)).has_value(); }));
        fd = a->fd;
        devid = a->devid;
        // The USB core's last enumeration step, which makes the endpoints exist.
        control({0x00, 9, 1, 0, 0});
        auto r = reply();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->header.retSubmit.status, 0);
        rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.control == 1; });
    }

    std::uint32_t send(const Bytes& bytes)
    {
        EXPECT_TRUE(RawUsbipKernel::sendAll(fd, bytes));
        return seq;
    }
    std::uint32_t control(const usbip::SetupPacket& s, const Bytes& out = {}, std::uint32_t packets = 0)
    {
        usbip::CmdSubmit body;
        body.transferBufferLength = (s.requestType & 0x80) ? s.length : static_cast<std::uint32_t>(out.size());
        body.setup = s.toBytes();
        body.numberOfPackets = packets;
        const std::uint32_t dir = (s.requestType & 0x80) ? usbip::DIR_IN : usbip::DIR_OUT;
        std::vector<usbip::IsoPacketDescriptor> d(packets == usbip::kNoIsoPackets ? 0 : packets);
        return send(usbip::buildCmdSubmit({usbip::CMD_SUBMIT, ++seq, devid, dir, 0}, body, out, d));
    }
    // toDevid names another device than the attached one.
    std::uint32_t bulkIn(std::uint32_t ep, std::uint32_t length, std::uint32_t packets = 0, std::uint32_t toDevid = 0)
    {
        usbip::CmdSubmit body;
        body.transferBufferLength = length;
        body.transferFlags = usbip::URB_DIR_IN;
        body.numberOfPackets = packets;
        std::vector<usbip::IsoPacketDescriptor> d;
        for (std::uint32_t i = 0; i < packets && packets != usbip::kNoIsoPackets; ++i)
            d.push_back({0, length / packets, 0, 0});
        return send(usbip::buildCmdSubmit({usbip::CMD_SUBMIT, ++seq, toDevid ? toDevid : devid, usbip::DIR_IN, ep},
                                          body, {}, d));
    }
    std::uint32_t bulkOut(std::uint32_t ep, const Bytes& data)
    {
        usbip::CmdSubmit body;
        body.transferBufferLength = static_cast<std::uint32_t>(data.size());
        return send(usbip::buildCmdSubmit({usbip::CMD_SUBMIT, ++seq, devid, usbip::DIR_OUT, ep}, body, data, {}));
    }
    std::uint32_t unlink(std::uint32_t target)
    {
        return send(usbip::buildCmdUnlink({usbip::CMD_UNLINK, ++seq, devid, 0, 0}, target));
    }
    std::uint32_t setAddress() { return control({0x00, 5, 9, 0, 0}); }

    // The next reply, with its in data (for RET_SUBMIT) and descriptors.
    struct Reply {
        usbip::Header header;
        Bytes data;
        std::vector<usbip::IsoPacketDescriptor> packets;
    };
    std::optional<Reply> reply(bool in = false)
    {
        auto h = RawUsbipKernel::readHeader(fd, kWait);
        if (!h)
            return std::nullopt;
        Reply r{*h, {}, {}};
        if (h->base.command == usbip::RET_SUBMIT && in && h->retSubmit.actualLength > 0) {
            r.data.resize(h->retSubmit.actualLength);
            if (!RawUsbipKernel::readExact(fd, r.data.data(), r.data.size(), kWait))
                return std::nullopt;
        }
        if (h->base.command == usbip::RET_SUBMIT && h->retSubmit.numberOfPackets > 0) {
            Bytes raw(h->retSubmit.numberOfPackets * usbip::kIsoDescriptorSize);
            if (!RawUsbipKernel::readExact(fd, raw.data(), raw.size(), kWait))
                return std::nullopt;
            ByteReader rd(raw.data(), raw.size());
            r.packets.resize(h->retSubmit.numberOfPackets);
            for (auto& p : r.packets)
                usbip::parseIsoDescriptor(rd, p);
        }
        return r;
    }

    RawUsbipKernel raw;
    BridgeRig rig{rawKernel(&raw)};
    LogCapture log;
    int fd = -1;
    std::uint32_t devid = 0;
    std::uint32_t seq = 0;
};

TEST_F(HostileKernelTest, SetAddressIsAnsweredHereAndNeverReachesTheServer)
{
    const std::uint32_t a = setAddress();
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.command, usbip::RET_SUBMIT);
    EXPECT_EQ(r->header.base.seqnum, a);
    EXPECT_EQ(r->header.base.devid, 0u);
    EXPECT_EQ(r->header.retSubmit.status, 0);
    EXPECT_EQ(r->header.retSubmit.actualLength, 0u);

    // The first descriptor read asks for 64 bytes; the answer is never longer.
    const std::uint32_t d = control({0x80, 6, 0x0100, 0, 64});
    auto desc = reply(true);
    ASSERT_TRUE(desc);
    EXPECT_EQ(desc->header.base.seqnum, d);
    EXPECT_EQ(desc->header.base.direction, usbip::DIR_IN);
    EXPECT_EQ(desc->header.retSubmit.actualLength, 18u);
    EXPECT_EQ(desc->data, rig.device.deviceDescriptor());
    EXPECT_EQ(desc->header.base.devid, devid);
    EXPECT_EQ(rig.host.counts().control, 2u);
    EXPECT_EQ(rig.device.address(), 0); // the device never saw SET_ADDRESS
}

TEST_F(HostileKernelTest, ClearHaltOfAnEndpointBecomesAClearHaltRequest)
{
    rig.device.stallEndpoint(0x81);
    const std::uint32_t c = control({0x02, 1, 0, 0x81, 0});
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.seqnum, c);
    EXPECT_EQ(r->header.retSubmit.status, 0);
    auto m = rig.server.waitFor(MSG_CLEAR_HALT, kWait);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message.payload, (Bytes{0x81, 0, 0, 0}));
    EXPECT_EQ(m->message.timeout, 0u);
    EXPECT_FALSE(rig.device.halted(0x81));
    EXPECT_EQ(rig.host.counts().control, 1u);
}

// Any reply to such a request would carry a packet count the kernel refuses.
TEST_F(HostileKernelTest, PacketCountsThatDoNotFitTheEndpointFailTheRequestHere)
{
    const std::uint32_t b = bulkIn(1, 64, 2);
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.seqnum, b);
    EXPECT_EQ(r->header.retSubmit.status, -22);
    EXPECT_EQ(r->header.retSubmit.numberOfPackets, 2u);
    EXPECT_EQ(r->packets.size(), 2u);
    const std::uint32_t c = control({0x80, 6, 0x0100, 0, 18}, {}, 1);
    auto rc = reply();
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->header.base.seqnum, c);
    EXPECT_EQ(rc->header.retSubmit.status, -22);
    EXPECT_EQ(rc->header.retSubmit.numberOfPackets, 1u);
    // The published no-packets marker on a bulk request is a plain request.
    bulkOut(2, {5, 6, 7});
    ASSERT_TRUE(reply());
    const std::uint32_t plain = bulkIn(1, 64, usbip::kNoIsoPackets);
    auto rp = reply(true);
    ASSERT_TRUE(rp);
    EXPECT_EQ(rp->header.base.seqnum, plain);
    EXPECT_EQ(rp->header.retSubmit.numberOfPackets, 0u);
    EXPECT_EQ(rp->data, (Bytes{5, 6, 7}));
    EXPECT_EQ(rig.host.counts().bulk, 2u);
    EXPECT_EQ(rig.host.counts().control, 1u);
}

TEST_F(HostileKernelTest, UnknownCommandsAreLoggedAndTheStreamGoesOn)
{
    usbip::Header h;
    h.base = {9, ++seq, devid, 0, 0};
    ByteWriter w;
    usbip::writeHeader(w, h);
    send(w.take());
    const std::uint32_t a = setAddress();
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.seqnum, a);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining("Unknown usbip header.base.command 9 ", wxLOG_Error), 1u);
}

// Every unlink is answered: the kernel keeps an unanswered one for good.
TEST_F(HostileKernelTest, UnlinkOfARequestNeverMadeIsAnsweredAndSendsNothing)
{
    const std::uint32_t u = unlink(4000);
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.command, usbip::RET_UNLINK);
    EXPECT_EQ(r->header.base.seqnum, u);
    EXPECT_EQ(r->header.retUnlink.status, -104);
    // A request after it reaches the server behind anything the unlink sent.
    control({0x80, 6, 0x0100, 0, 18});
    ASSERT_TRUE(reply(true));
    EXPECT_EQ(rig.host.counts().unlinks, 0u);
}

TEST_F(HostileKernelTest, UnlinkOfAHeldReadCancelsItOnTheServer)
{
    const std::uint32_t read = bulkIn(1, 64);
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 1; }));
    const std::uint32_t u = unlink(read);
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.command, usbip::RET_UNLINK);
    EXPECT_EQ(r->header.base.seqnum, u);
    EXPECT_EQ(r->header.base.direction, usbip::DIR_IN);
    EXPECT_EQ(r->header.base.ep, 1u);
    EXPECT_EQ(r->header.retUnlink.status, -104);
    auto m = rig.server.waitFor(MSG_UNLINK, kWait);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message.requestId, read);
    EXPECT_EQ(m->message.payload, (Bytes{0x81, 0, 0, 0}));
    // Data written afterwards goes to the next read, not to the cancelled one.
    const std::uint32_t write = bulkOut(2, {1, 2, 3});
    auto w = reply();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->header.base.seqnum, write);
    const std::uint32_t next = bulkIn(1, 64);
    auto n = reply(true);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->header.base.seqnum, next);
    EXPECT_EQ(n->data, (Bytes{1, 2, 3}));
    EXPECT_EQ(rig.driver->pendingRequestCount(), 0u);
}

// The server's answers for one device reach the kernel in the order the
// server sent them (here the reverse of the requests'), whatever other
// messages of the same connection come between them; the main thread
// handles no event meanwhile.
TEST_F(HostileKernelTest, RepliesOfOneDeviceKeepTheServersOrderAmongOtherMessages)
{
    constexpr std::size_t kCount = 8;
    std::mutex lock;
    std::vector<FakeMessage> held;
    int session = -1;
    bool holding = true;
    rig.host.setRequestObserver([&](int s, const FakeMessage&) {
        std::lock_guard<std::mutex> l(lock);
        session = s;
    });
    rig.host.setAnswerFilter([&](FakeMessage& answer) {
        std::lock_guard<std::mutex> l(lock);
        if (!holding)
            return true;
        held.push_back(answer);
        return false;
    });
    for (std::size_t i = 0; i < kCount; ++i)
        bulkOut(2, {static_cast<std::uint8_t>(i)});
    ASSERT_TRUE(rig.pumpUntil([&] {
        std::lock_guard<std::mutex> l(lock);
        return held.size() == kCount;
    }));
    std::vector<std::uint32_t> expected;
    {
        std::lock_guard<std::mutex> l(lock);
        holding = false;
    }
    for (std::size_t i = kCount; i-- > 0;) {
        ASSERT_TRUE(rig.server.sendDevices(session));
        ASSERT_TRUE(rig.host.sendAnswer(session, held[i]));
        ASSERT_TRUE(rig.server.sendServerPing(session));
        expected.push_back(held[i].requestId);
    }
    std::vector<std::uint32_t> order;
    for (std::size_t i = 0; i < kCount; ++i) {
        auto r = reply();
        ASSERT_TRUE(r) << "reply " << i;
        EXPECT_EQ(r->header.base.command, usbip::RET_SUBMIT);
        EXPECT_EQ(r->header.retSubmit.status, 0);
        order.push_back(r->header.base.seqnum);
    }
    EXPECT_EQ(order, expected);
    EXPECT_EQ(rig.driver->pendingRequestCount(), 0u);
}

TEST_F(HostileKernelTest, ARepeatedSequenceNumberIsDroppedWhileTheFirstWaits)
{
    const std::uint32_t read = bulkIn(1, 64);
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 1; }));
    --seq;
    EXPECT_EQ(bulkIn(1, 64), read);
    unlink(read);
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.command, usbip::RET_UNLINK);
    ASSERT_TRUE(rig.server.waitFor(MSG_UNLINK, kWait));
    EXPECT_EQ(rig.host.counts().bulk, 1u);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining("repeated the pending usbip request", wxLOG_Error), 1u);
}

TEST_F(HostileKernelTest, RequestsForUnknownEndpointsAndDevicesAreDropped)
{
    bulkIn(6, 64);         // no such endpoint
    bulkIn(1, 64, 0, 200); // no such device
    const std::uint32_t a = setAddress();
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.seqnum, a);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining(wxString::Format("Unknown endpoint type for device %u, ep 6", devid)), 1u);
    EXPECT_EQ(log.countContaining("Unknown endpoint type for device 200, ep 1"), 1u);
    EXPECT_EQ(rig.host.counts().bulk, 0u);
}

TEST_F(HostileKernelTest, AnswersNeverGiveMoreThanTheRequestAskedFor)
{
    // The server answers every read with more data than asked.
    rig.host.setAnswerFilter([](FakeMessage& a) {
        if (a.type == FakeUsbHost::kBulkIntTransferAck || a.type == FakeUsbHost::kCtrlTransferAck) {
            const std::size_t extra = 1000;
            a.payload.insert(a.payload.end(), extra, 0xee);
            const std::size_t at = a.type == FakeUsbHost::kBulkIntTransferAck ? 0 : 12;
            ByteReader in(a.payload);
            std::uint32_t n = 0;
            in.seek(at);
            in.u32le(n);
            n += extra;
            for (int i = 0; i < 4; ++i)
                a.payload[at + i] = static_cast<std::uint8_t>(n >> (8 * i));
        }
        return true;
    });
    bulkOut(2, Bytes(100, 0x11));
    ASSERT_TRUE(reply());
    const std::uint32_t read = bulkIn(1, 64);
    auto r = reply(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.base.seqnum, read);
    EXPECT_EQ(r->header.retSubmit.actualLength, 64u);
    EXPECT_EQ(r->header.retSubmit.status, -75);
    EXPECT_EQ(r->data, Bytes(64, 0x11));
    const std::uint32_t d = control({0x80, 6, 0x0100, 0, 64});
    auto c = reply(true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->header.base.seqnum, d);
    EXPECT_EQ(c->header.retSubmit.actualLength, 64u);
    // The stream is still in step: the next reply's header reads right.
    const std::uint32_t a = setAddress();
    auto s = reply();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->header.base.seqnum, a);
}

class HostileStreamTest : public ::testing::TestWithParam<int> {};

// A request whose announced sizes no kernel sends cannot be answered in a
// way the kernel would take: the bridge ends the stream, and the kernel
// drops the device itself.
TEST_P(HostileStreamTest, RequestsPastTheLimitsEndTheStream)
{
    TestEventLoop::ensureInitialized();
    RawUsbipKernel raw;
    BridgeRig rig(rawKernel(&raw));
    ASSERT_TRUE(rig.start()) << rig.lastError();
    rig.requestUse();
    std::optional<RawUsbipKernel::Attached> a;
    ASSERT_TRUE(rig.pumpUntil([&] { return (a = raw.waitForAttach(0, 0ms)).has_value(); }));
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->liveReceiveThreads() == 1; }));
    usbip::HeaderBasic base{usbip::CMD_SUBMIT, 1, a->devid, usbip::DIR_OUT, 5};
    usbip::CmdSubmit body;
    body.transferBufferLength = 576;
    Bytes bytes;
    switch (GetParam()) {
    case 0: // a transfer larger than any frame could carry
        body.transferBufferLength = 0x7fffffff;
        bytes = usbip::buildCmdSubmit(base, body, {}, {});
        break;
    case 1: // more packets than any isochronous request has
        body.numberOfPackets = 5000;
        bytes = usbip::buildCmdSubmit(base, body, Bytes(576), {});
        break;
    case 2: { // a packet past the end of the buffer
        body.numberOfPackets = 1;
        const usbip::IsoPacketDescriptor d{500, 192, 0, 0};
        bytes = usbip::buildCmdSubmit(base, body, Bytes(576), std::vector<usbip::IsoPacketDescriptor>{d});
        break;
    }
    case 3: // no such direction
        base.direction = 2;
        bytes = usbip::buildCmdSubmit(base, body, {}, {});
        break;
    default: // no such endpoint number
        base.ep = 16;
        bytes = usbip::buildCmdSubmit(base, body, {}, {});
        break;
    }
    ASSERT_TRUE(RawUsbipKernel::sendAll(a->fd, bytes));
    EXPECT_TRUE(RawUsbipKernel::closedByPeer(a->fd, kWait));
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.driver->liveReceiveThreads() == 0; }));
    EXPECT_EQ(rig.host.counts().iso + rig.host.counts().bulk, 0u);
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileStreamTest, ::testing::Range(0, 5));

TEST(HostileKernelStream, AHeaderCutShortEndsOnlyThatDevice)
{
    TestEventLoop::ensureInitialized();
    RawUsbipKernel raw;
    BridgeRig::Options o = rawKernel(&raw);
    o.moreDevices = 1;
    BridgeRig rig(o);
    ASSERT_TRUE(rig.start()) << rig.lastError();
    rig.requestUse(7);
    rig.requestUse(8);
    std::optional<RawUsbipKernel::Attached> first;
    std::optional<RawUsbipKernel::Attached> second;
    ASSERT_TRUE(rig.pumpUntil([&] { return (second = raw.waitForAttach(1, 0ms)).has_value(); }));
    first = raw.waitForAttach(0, 0ms);
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.driver->liveReceiveThreads() == 2; }));
    ASSERT_TRUE(RawUsbipKernel::sendAll(first->fd, Bytes(20, 0)));
    ::shutdown(first->fd, SHUT_WR);
    EXPECT_TRUE(RawUsbipKernel::closedByPeer(first->fd, kWait));
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.driver->liveReceiveThreads() == 1; }));
    // The other device is served on.
    usbip::CmdSubmit body;
    body.setup = usbip::SetupPacket{0x00, 5, 1, 0, 0}.toBytes();
    ASSERT_TRUE(RawUsbipKernel::sendAll(
        second->fd, usbip::buildCmdSubmit({usbip::CMD_SUBMIT, 1, second->devid, 0, 0}, body, {}, {})));
    auto r = RawUsbipKernel::readHeader(second->fd, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->base.seqnum, 1u);
}

} // namespace
