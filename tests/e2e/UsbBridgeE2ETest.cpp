// The USB data path end to end, in one process over real sockets: a fake
// server on loopback serves simulated devices behind the wire protocol,
// the client's connection, protocol handler and Linux bridge carry their
// traffic, and the kernel stand-in plays vhci_hcd (free ports, the attach
// line, enumeration as the USB core does it, replies checked as strictly as
// the kernel checks them: a reply it would refuse drops the device, which
// every test looks at).

#include "app/ServerTable.h"
#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/TCPTransport.h"
#include "events/DeviceEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LookupStateChangePayload.h"
#include "events/OSDeviceAddedPayload.h"
#include "events/OsDeviceBoundEventPayload.h"
#include "support/BridgeRig.h"
#include "support/TestEventLoop.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Outcome = StandInUrbResult::Outcome;
constexpr auto kWait = 10s;

// The generator starts from the given seed, so the same length and seed give the same bytes on
// each run and a mismatch can be reproduced.
Bytes randomBytes(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::mt19937 g(seed);
    // One draw per byte: the cast keeps the low eight bits of the generator's 32-bit output.
    for (auto& x : b)
        x = static_cast<std::uint8_t>(g());
    return b;
}

// The kernel took every reply it was given.
void expectNotDropped(const std::shared_ptr<KernelStandInDevice>& d)
{
    // Anything but Dropped passes, so this also holds for a device that was detached and is gone.
    // A test that needs a particular end state has to check it itself.
    EXPECT_NE(d->state(), KernelStandInDevice::State::Dropped) << d->dropReason();
}

BridgeRig::Options withSpeed(SimulatedUsbDevice::Speed speed)
{
    BridgeRig::Options o;
    o.device.speed = speed;
    return o;
}

// The rig is built with its options in the constructor and started in SetUp, so a derived fixture
// changes the set-up by handing other options to this constructor. What must be in place before
// the connection runs belongs in those options, since the rig is already running when a test body
// begins.
class UsbBridgeE2ETest : public EventLoopTest {
protected:
    explicit UsbBridgeE2ETest(BridgeRig::Options o = {}) : rig(std::move(o)) {}
    // A fatal failure here keeps gtest from running the test body, so the tests can rely on a
    // started rig.
    void SetUp() override { ASSERT_TRUE(rig.start()) << rig.lastError(); }

    BridgeRig rig;
};

TEST_F(UsbBridgeE2ETest, UsedDeviceIsAttachedAtAFreePortAndEnumerated)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    ASSERT_EQ(rig.kernel.attachLines().size(), 1u);
    EXPECT_EQ(d->speed(), 3u); // high speed
    EXPECT_EQ(d->devid(), 4u); // the first local address
    EXPECT_EQ(rig.kernel.device(0), d);
    // The pair is the device's address at the server, 7, and the connection's number, 1. The
    // result is the port at the kernel's side, counted from 0.
    EXPECT_EQ(rig.driver->attachedPort(7, 1), 0u);
    EXPECT_EQ(rig.driver->boundDeviceCount(), 1);
    // The descriptors the kernel side read during enumeration are compared with the simulated
    // device's own, which shows that the control transfers carried them unchanged.
    EXPECT_EQ(d->deviceDescriptor(), rig.device.deviceDescriptor());
    ASSERT_EQ(d->configurations().size(), 1u);
    EXPECT_EQ(d->configurations()[0], rig.device.configurationDescriptor(0));
    EXPECT_EQ(d->configurationValue(), 1);
    EXPECT_EQ(rig.device.configuration(), 1);
    // The port reads "used" now that the device is addressed.
    EXPECT_NE(rig.kernel.statusText(0).find("hs  0000 006 003"), std::string::npos) << rig.kernel.statusText(0);
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, BulkDataFromOneByteToOneMebibyteComesBackByteIdentical)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    // 511 and 512 lie on either side of the bulk packet size at high speed, and the last two sizes
    // need many packets. What is written to endpoint 0x02 comes back from 0x81, so each round
    // reads exactly what it wrote and leaves nothing for the next size.
    for (std::size_t n :
         {std::size_t(1), std::size_t(511), std::size_t(512), std::size_t(65536), std::size_t(1024 * 1024)}) {
        // The length doubles as the seed, so the sizes do not share a byte sequence and data left
        // over from an earlier round would not pass as the current one.
        const Bytes data = randomBytes(n, static_cast<std::uint32_t>(n));
        auto out = d->transfer(StandInUrb::bulkOut(0x02, data), kWait);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, 0);
        EXPECT_EQ(out->actualLength, n);
        auto in = d->transfer(StandInUrb::bulkIn(0x81, static_cast<std::uint32_t>(n)), kWait);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->status, 0);
        EXPECT_EQ(in->data, data) << n;
    }
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, ReadsInFlightCompleteInOrderAsDataArrives)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    std::vector<std::uint32_t> reads;
    for (int i = 0; i < 16; ++i)
        reads.push_back(d->submit(StandInUrb::bulkIn(0x81, 4096)));
    // The write must not start before the server holds all 16 reads. Otherwise data could be there
    // before a read arrives, and the case of reads waiting in flight would not be tested.
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 16; }));
    // 16 * 4096 is 65536 bytes, so a single write fills the sixteen reads exactly and none is left
    // waiting.
    const Bytes data = randomBytes(16 * 4096, 5);
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, data), kWait));
    Bytes back;
    // The results are collected in the order of submission, not of completion. If two reads had
    // got each other's data, the joined bytes would differ from what was written.
    for (std::uint32_t s : reads) {
        auto r = d->await(s, kWait);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->outcome, Outcome::Completed);
        back.insert(back.end(), r->data.begin(), r->data.end());
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(rig.driver->pendingRequestCount(), 0u);
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, InterruptReportsReachTheKernel)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    rig.device.queueInterruptReport({1, 2, 3});
    // Here the report is queued before the read is sent, so the read finds it waiting. The next
    // step turns the order round.
    auto now = d->transfer(StandInUrb::interruptIn(0x83, 16), kWait);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->data, (Bytes{1, 2, 3}));
    // A read waiting at the device completes when the report comes.
    const std::uint32_t later = d->submit(StandInUrb::interruptIn(0x83, 16));
    // The server counts interrupt transfers as bulk ones: the read above was the first, this one
    // is the second.
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 2; }));
    rig.device.queueInterruptReport({9, 8});
    auto r = d->await(later, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->data, (Bytes{9, 8}));
    // A report longer than the read is reported as an overflow; an error
    // result carries no length, so no bytes reach the kernel with it, even
    // though this server sends the cut report after it.
    rig.device.queueInterruptReport(Bytes(40, 7));
    // The report has 40 bytes and the read has room for 16. Linux's EOVERFLOW is 75, given as a
    // negative status.
    auto cut = d->transfer(StandInUrb::interruptIn(0x83, 16), kWait);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, -75);
    EXPECT_EQ(cut->data, Bytes());
    EXPECT_EQ(cut->actualLength, 0u);
    expectNotDropped(d);
}

// A serial class driver keeps sixteen reads and one interrupt read waiting
// and cancels them all on close: every cancellation is answered, nothing
// is left behind, and the device goes on working.
TEST_F(UsbBridgeE2ETest, ClassDriverCloseUnlinksEveryWaitingRequest)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    for (int round = 0; round < 3; ++round) {
        // Counted before the reads go out: the server may see some at once.
        const std::size_t before = rig.host.counts().bulk;
        std::vector<std::uint32_t> waiting;
        for (int i = 0; i < 16; ++i)
            waiting.push_back(d->submit(StandInUrb::bulkIn(0x81, 64)));
        waiting.push_back(d->submit(StandInUrb::interruptIn(0x83, 16)));
        // 16 bulk reads and one interrupt read make 17. Waiting for them here means that the
        // unlinks below hit requests the server already holds, not ones still on their way.
        ASSERT_TRUE(rig.host.waitFor([&](const FakeUsbHost::Counts& c) { return c.bulk == before + 17; }));
        std::vector<std::uint32_t> unlinks;
        // The unlinks go out together before a reply is awaited, so many cancellations are open at
        // once. An unlink has a number of its own, kept at the same index as the request it
        // cancels.
        for (std::uint32_t s : waiting)
            unlinks.push_back(d->unlink(s));
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            ASSERT_NE(unlinks[i], 0u);
            // -104 is ECONNRESET, with which the kernel's USB/IP protocol reports that the request
            // was cancelled while it still waited. A request that had completed first would not be
            // answered like this.
            EXPECT_EQ(d->awaitUnlinkReply(unlinks[i], kWait), -104);
            auto r = d->await(waiting[i], kWait);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->outcome, Outcome::Unlinked);
        }
        // This counter runs on over the rounds, so the expected values are 17, 34 and 51, whereas
        // the bulk count above is measured from the start of the round.
        ASSERT_TRUE(rig.host.waitFor([&](const FakeUsbHost::Counts& c) { return c.unlinks == 17u * (round + 1); }));
        EXPECT_EQ(rig.driver->pendingRequestCount(), 0u);
        EXPECT_EQ(rig.device.heldTransfers(), 0u);
    }
    // After three rounds of cancelled reads a plain round trip must still match. A cancelled read
    // that was still held somewhere could swallow these bytes.
    const Bytes data = randomBytes(100, 1);
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, data), kWait));
    auto in = d->transfer(StandInUrb::bulkIn(0x81, 100), kWait);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->data, data);
    EXPECT_TRUE(d->notes().empty());
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, StalledEndpointWorksAgainAfterItsHaltIsCleared)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    const std::uint32_t waiting = d->submit(StandInUrb::bulkIn(0x81, 64));
    // The read has to be waiting at the server when the endpoint stalls, so that the stall ends a
    // request in flight. The read after it covers a request sent to an endpoint that is already
    // halted.
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 1; }));
    rig.device.stallEndpoint(0x81);
    auto stalled = d->await(waiting, kWait);
    ASSERT_TRUE(stalled);
    // -32 is EPIPE, the status Linux uses for a stalled endpoint.
    EXPECT_EQ(stalled->status, -32);
    auto again = d->transfer(StandInUrb::bulkIn(0x81, 64), kWait);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, -32);
    // CLEAR_FEATURE(ENDPOINT_HALT) as usb_clear_halt sends it.
    auto cleared = d->transfer(StandInUrb::control({0x02, 1, 0, 0x81, 0}), kWait);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->status, 0);
    // The two checks cover both ends: the server counted one request to clear a halt, and the
    // device no longer has the endpoint halted.
    EXPECT_EQ(rig.host.counts().clearHalts, 1u);
    EXPECT_FALSE(rig.device.halted(0x81));
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, {4, 5}), kWait));
    auto works = d->transfer(StandInUrb::bulkIn(0x81, 64), kWait);
    ASSERT_TRUE(works);
    EXPECT_EQ(works->data, (Bytes{4, 5}));
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, ControlTransfersBothWays)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    const Bytes stored = randomBytes(300, 3);
    // 0x40 is a vendor request towards the device. The last number of the set-up is the length and
    // has to agree with the 300 bytes that go with it.
    auto store = d->transfer(StandInUrb::control({0x40, SimulatedUsbDevice::kVendorStore, 0, 0, 300}, stored), kWait);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->status, 0);
    // 0xc0 is a vendor request with data coming back. It asks for 1024 bytes while the device
    // holds 300, so this is also a short read: the result has to end at 300 bytes and not be
    // padded.
    auto fetch = d->transfer(StandInUrb::control({0xc0, SimulatedUsbDevice::kVendorFetch, 0, 0, 1024}), kWait);
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->data, stored);
    // A vendor request other than the store and fetch above, which the device answers with a
    // stall. It reaches the kernel as a failed transfer and the device stays attached.
    auto stall = d->transfer(StandInUrb::control({0xc0, 0x77, 0, 0, 8}), kWait);
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall->status, -32);
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, IsochronousInDataComesBackPacketByPacket)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    // Request 11 is SET_INTERFACE: the value picks the alternate setting and the index the
    // interface, both 1 here.
    ASSERT_TRUE(d->transfer(StandInUrb::control({0x01, 11, 1, 1, 0}), kWait)); // alternate setting 1
    // One full packet, one short and one empty, so that a length taken from the wrong packet
    // shows.
    rig.device.setIsoInActualLengths({192, 100, 0});
    auto in = d->transfer(StandInUrb::isoIn(0x84, {192, 192, 192}), kWait);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, 0);
    // The actual length adds up what arrived, 192 + 100 + 0 = 292. The buffer checked below still
    // spans the three slots of 192, 576 bytes, because a packet keeps its requested offset: the
    // third starts at 384, not at 292.
    EXPECT_EQ(in->actualLength, 292u);
    ASSERT_EQ(in->isoPackets.size(), 3u);
    EXPECT_EQ(in->isoPackets[1].actualLength, 100u);
    EXPECT_EQ(in->isoPackets[2].offset, 384u);
    // Each packet's bytes at its own offset: the device counts them up.
    ASSERT_EQ(in->data.size(), 576u);
    // The first packet is filled with 0 and the second with 1. The second comparison stops at 292,
    // where the short packet ends, and says nothing about the rest of its slot, up to 384.
    EXPECT_EQ(Bytes(in->data.begin(), in->data.begin() + 192), Bytes(192, 0));
    EXPECT_EQ(Bytes(in->data.begin() + 192, in->data.begin() + 292), Bytes(100, 1));
    // Servers of 3.8 and later get the second isochronous form.
    EXPECT_EQ(rig.server.count(MSG_ISO_TRANSFER_V2), 1u);
    EXPECT_EQ(rig.server.count(MSG_ISO_TRANSFER), 0u);
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, IsochronousOutDataReachesTheDevice)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    ASSERT_TRUE(d->transfer(StandInUrb::control({0x01, 11, 1, 1, 0}), kWait)); // alternate setting 1
    // 384 bytes are two packets of 192. They are random, so swapped or repeated packets would show
    // when the device's record is compared.
    const Bytes out = randomBytes(384, 9);
    auto o = d->transfer(StandInUrb::isoOut(0x05, {192, 192}, out), kWait);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 0);
    EXPECT_EQ(o->actualLength, 384u);
    ASSERT_EQ(o->isoPackets.size(), 2u);
    EXPECT_EQ(o->isoPackets[1].actualLength, 192u);
    EXPECT_EQ(rig.device.isoOutReceived(), out);
    EXPECT_EQ(rig.server.count(MSG_ISO_TRANSFER_V2), 1u);
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, StopUsingDetachesTheDevice)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    rig.requestStopUsing();
    // The request is worked off by events, so the test has to pump the event loop while it waits.
    // A plain wait would keep the main thread from handling them.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.kernel.detachLines().size() == 1; }));
    EXPECT_EQ(rig.kernel.detachLines()[0], "0");
    EXPECT_TRUE(d->waitGone(kWait));
    // Closed tells an orderly detach from Dropped, the state after a reply the kernel would
    // refuse.
    EXPECT_EQ(d->state(), KernelStandInDevice::State::Closed);
    // The bridge's own records and its receive thread may end a little after the detach line is
    // written, so these are waited for instead of checked at once.
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.driver->boundDeviceCount() == 0; }));
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.driver->liveReceiveThreads() == 0; }));
    EXPECT_EQ(rig.host.counts().unbinds, 1u);
    // Used again: the same local address, a port again.
    auto again = rig.useDevice();
    ASSERT_TRUE(again) << rig.lastError();
    // Getting 4 again shows that the address was given back. Had it still been taken, the device
    // would have got another one.
    EXPECT_EQ(again->devid(), 4u);
}

TEST_F(UsbBridgeE2ETest, StoppingTheBridgeDetachesAndEndsEverything)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    // The recorder has to exist before the stop is queued, or the events it waits for could pass
    // unseen.
    EventRecorder rec({EVENT_STOP_CONNECTION_MANAGER, EVENT_CONNECTION_MANAGER_STOPPED});
    queueEvent(EVENT_STOP_DRIVER);
    ASSERT_TRUE(rec.waitFor(EVENT_STOP_CONNECTION_MANAGER));
    // These checks do not wait: the bridge passes the stop on once its own work is over, so at
    // this event the devices are detached and the receive threads have ended.
    EXPECT_FALSE(rig.driver->isRunning());
    EXPECT_EQ(rig.kernel.detachLines(), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(d->waitGone(kWait));
    EXPECT_EQ(rig.driver->liveReceiveThreads(), 0u);
    EXPECT_EQ(rig.driver->boundDeviceCount(), 0);
    // The bridge passed the stop on: the manager closes the connection and
    // ends, after which the application deletes both.
    ASSERT_TRUE(rec.waitFor(EVENT_CONNECTION_MANAGER_STOPPED));
    EXPECT_EQ(rig.manager->connectionCount(), 0);
}

class SuperSpeedE2ETest : public UsbBridgeE2ETest {
protected:
    SuperSpeedE2ETest() : UsbBridgeE2ETest(withSpeed(SimulatedUsbDevice::Super)) {}
};

TEST_F(SuperSpeedE2ETest, SuperSpeedDeviceGoesToTheSuperSpeedHub)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    EXPECT_EQ(d->speed(), 5u);
    // The first free port for this speed is 8, where a high-speed device gets 0. The port number
    // therefore shows which hub was chosen.
    EXPECT_EQ(rig.driver->attachedPort(7, 1), 8u);
    const Bytes data = randomBytes(5000, 2);
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, data), kWait));
    auto in = d->transfer(StandInUrb::bulkIn(0x81, 5000), kWait);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->data, data);
}

class OldKernelE2ETest : public UsbBridgeE2ETest {
protected:
    // Static, because it runs to build the base class's argument, when the fixture and its rig do
    // not exist yet.
    static BridgeRig::Options oldKernel(SimulatedUsbDevice::Speed speed)
    {
        BridgeRig::Options o = withSpeed(speed);
        o.kernel.release = "4.12.14";
        o.host.fullBindAnswer = true;
        o.host.deviceName = "Fast Disk";
        return o;
    }
    OldKernelE2ETest() : UsbBridgeE2ETest(oldKernel(SimulatedUsbDevice::Super)) {}
};

TEST_F(OldKernelE2ETest, SuperSpeedDeviceIsRefusedAndReleasedOnTheServer)
{
    EventRecorder rec({EVENT_DISPLAY_SINGLE_MESSAGE_BOX});
    // Only the request is sent, since no attached device will come of it. The recorder above is
    // already listening when the refusal is shown.
    rig.requestUse();
    ASSERT_TRUE(rec.waitFor(EVENT_DISPLAY_SINGLE_MESSAGE_BOX));
    // The server had already bound the device when the bridge refused it, so the bridge has to
    // release it there, or it would stay in use. No attach line may have been written before that.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.host.counts().unbinds == 1; }));
    EXPECT_TRUE(rig.kernel.attachLines().empty());
    EXPECT_EQ(rig.driver->boundDeviceCount(), 0);
}

// This test does not use the fixture: it prepares the event loop itself, which must happen before
// the rig is built. The options leave the speed at its default and change just the kernel release.
TEST(OldKernelE2E, HighSpeedDeviceUsesTheSingleStatusFile)
{
    TestEventLoop::ensureInitialized();
    BridgeRig::Options o;
    o.kernel.release = "4.12.14";
    BridgeRig rig(o);
    ASSERT_TRUE(rig.start()) << rig.lastError();
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    EXPECT_EQ(rig.kernel.layout(), VhciLayout::Single);
    const Bytes data = randomBytes(1000, 4);
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, data), kWait));
    auto in = d->transfer(StandInUrb::bulkIn(0x81, 1000), kWait);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->data, data);
}

class TwoDevicesE2ETest : public UsbBridgeE2ETest {
protected:
    static BridgeRig::Options twoDevices()
    {
        BridgeRig::Options o;
        // The additional device has address 8 at the server, next to the usual one at 7.
        o.moreDevices = 1;
        // A server that has gone is noticed when its pings stop.
        o.pingTimeout = 2;
        return o;
    }
    TwoDevicesE2ETest() : UsbBridgeE2ETest(twoDevices()) {}
};

TEST_F(TwoDevicesE2ETest, LosingTheServerDetachesEveryDeviceItHad)
{
    auto a = rig.useDevice(7);
    auto b = rig.useDevice(8);
    ASSERT_TRUE(a && b) << rig.lastError();
    // Local addresses are handed out upwards from 4, so the second device gets 5.
    EXPECT_EQ(b->devid(), 5u);
    // A read waits at the server when the server goes.
    a->submit(StandInUrb::bulkIn(0x81, 64));
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 1; }));
    rig.server.closeSession(1);
    // Losing one connection has to produce a detach line for both devices, including the one that
    // had no request open.
    ASSERT_TRUE(rig.pumpUntil([&] { return rig.kernel.detachLines().size() == 2; }));
    EXPECT_TRUE(a->waitGone(kWait));
    EXPECT_TRUE(b->waitGone(kWait));
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.driver->boundDeviceCount() == 0; }));
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.driver->addressTable().entry(4).free(); }));
    EXPECT_TRUE(rig.driver->addressTable().entry(5).free());
    EXPECT_TRUE(rig.pumpUntil([&] { return rig.driver->liveReceiveThreads() == 0; }));
    // The read that waited at the server will get no answer. It must not stay behind in the
    // bridge's list of pending requests.
    EXPECT_EQ(rig.driver->pendingRequestCount(), 0u);
    expectNotDropped(a);
    expectNotDropped(b);
}

// ---- hostile server answers: none may reach the kernel as a reply it refuses ----

TEST_F(UsbBridgeE2ETest, AnswersWithAnotherRequestIdOrDeviceAreDropped)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    const std::uint32_t waiting = d->submit(StandInUrb::bulkIn(0x81, 64));
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 1; }));
    // Builds an answer that is well formed in itself, a length of 3 and three bytes, so that it
    // can be turned down for its request number or address and not for its shape.
    auto bulkAnswer = [&](std::uint32_t requestId, std::uint32_t address) {
        FakeMessage a;
        a.type = FakeUsbHost::kBulkIntTransferAck;
        a.requestId = requestId;
        a.address = address;
        ByteWriter w;
        w.u32le(3).bytes("bad", 3);
        a.payload = w.take();
        return a;
    };
    rig.host.sendAnswer(1, bulkAnswer(waiting + 1000, 7)); // no such request
    rig.host.sendAnswer(1, bulkAnswer(waiting, 99));       // another device
    // The right device, but request number 0, which is not the waiting one.
    rig.host.sendAnswer(1, bulkAnswer(0, 7));
    // The real answer comes after them.
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, {1}), kWait));
    auto r = d->await(waiting, kWait);
    ASSERT_TRUE(r);
    // Had one of the three forged answers been accepted, the read would have ended with the bytes
    // \"bad\" before the real data came.
    EXPECT_EQ(r->data, (Bytes{1}));
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, AnswersFromAnotherConnectionAreDropped)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    // A second server, connection 2, that knows the first one's numbers.
    FakeServer::Options so;
    so.hello.serverSerial = "OTHER-0002";
    FakeDevice record;
    record.address = 50;
    so.devices.push_back(record);
    FakeServer other(so);
    ASSERT_TRUE(other.start());
    EventRecorder devices({EVENT_DEVICE_STATE});
    // Counts the device records that came from connection 2. The comparison adds 1 or 0, and an
    // event whose payload cannot be read adds nothing.
    auto recordsOf2 = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            DeviceEvent e;
            n += devices.payload(i, e) && e.connectionId == 2;
        }
        return n;
    };
    LookupStateChangePayload p;
    p.transport = new TCPTransport(-1, &rig.app, "127.0.0.1", other.port(), false);
    p.serviceText = "other server";
    queuePayload(EVENT_SERVER_FOUND, p);
    ASSERT_TRUE(rig.pumpUntil([&] { return recordsOf2() == 1; }));

    const std::uint32_t waiting = d->submit(StandInUrb::bulkIn(0x81, 64));
    ASSERT_TRUE(rig.host.waitFor([](const FakeUsbHost::Counts& c) { return c.bulk == 1; }));
    FakeMessage forged;
    forged.type = FakeUsbHost::kBulkIntTransferAck;
    // Request number and device address are both right for the waiting read. The connection it
    // arrives on is the one thing that gives the forged answer away.
    forged.requestId = waiting;
    forged.address = 7;
    ByteWriter w;
    w.u32le(4).bytes("evil", 4);
    forged.payload = w.take();
    ASSERT_TRUE(other.send(1, forged));
    // A device record behind it shows that connection 2 has handed the
    // forged answer to the bridge while the request still waits.
    ASSERT_TRUE(other.sendDevices(1));
    // One record came when the server connected and this is the second. Messages of a connection
    // are handled in order, so the forged answer sent before it has been dealt with by now.
    ASSERT_TRUE(rig.pumpUntil([&] { return recordsOf2() == 2; }));
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, {2, 2}), kWait));
    auto r = d->await(waiting, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Bytes{2, 2}));
    expectNotDropped(d);
    other.stop();
}

TEST_F(UsbBridgeE2ETest, OversizeDuplicateAndMalformedAnswersNeverDropTheDevice)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    // Every answer to a transfer: twice over, with 1000 bytes more than it says, claiming them.
    rig.host.setAnswerFilter([&](FakeMessage& a) {
        // Other message types pass unchanged, so binding and enumeration work as usual.
        if (a.type != FakeUsbHost::kBulkIntTransferAck && a.type != FakeUsbHost::kIsoTransferAckV2)
            return true;
        if (a.type == FakeUsbHost::kBulkIntTransferAck) {
            ByteReader in(a.payload);
            std::int32_t result = 0;
            in.i32le(result);
            // A positive result is the byte count at the front of the payload. It is raised by
            // 1000, the bytes are added, and the sum is written back with its low byte first: 64
            // becomes 1064, stored as 28 04 00 00. Errors and empty results keep their value.
            if (result > 0) {
                result += 1000;
                a.payload.insert(a.payload.end(), 1000, 0xee);
                for (int i = 0; i < 4; ++i)
                    a.payload[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(result) >> (8 * i));
            }
        } else {
            // Packets that claim far more than their slots.
            for (std::size_t at = 12 + 4; at + 4 <= a.payload.size() && at < 12 + 12 * 3; at += 12)
                a.payload[at + 1] = 0x7f;
        }
        // Sends one copy directly. Returning true then lets the original go out as well, so the
        // second answer meets a request that has already been completed.
        rig.server.send(1, a);
        return true;
    });
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, randomBytes(100, 1)), kWait));
    auto in = d->transfer(StandInUrb::bulkIn(0x81, 64), kWait);
    ASSERT_TRUE(in);
    // The answer claims 1064 bytes for a read of 64. The kernel gets the 64 that fit, with the
    // overflow status, and not one byte more, since surplus bytes would be taken for the start of
    // the next reply.
    EXPECT_EQ(in->status, -75);
    EXPECT_EQ(in->actualLength, 64u);
    ASSERT_TRUE(d->transfer(StandInUrb::control({0x01, 11, 1, 1, 0}), kWait));
    rig.device.setIsoInActualLengths({192, 192, 192});
    auto iso = d->transfer(StandInUrb::isoIn(0x84, {192, 192, 192}), kWait);
    ASSERT_TRUE(iso);
    // 576 is three slots of 192. The inflated packet lengths must not push the total past the
    // buffer the kernel has for them.
    EXPECT_LE(iso->actualLength, 576u);
    // A reply that lost its bytes mid-stream would show here as a dropped device.
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, {3}), kWait));
    auto after = d->transfer(StandInUrb::bulkIn(0x81, 64), kWait);
    ASSERT_TRUE(after);
    expectNotDropped(d);
}

TEST_F(UsbBridgeE2ETest, AnOversizeFirstDescriptorAnswerFailsEnumerationWithoutADrop)
{
    rig.host.setAnswerFilter([](FakeMessage& a) {
        if (a.type == FakeUsbHost::kCtrlTransferAck && a.payload.size() >= 16) {
            // The data starts after 16 bytes. The payload is made to hold 100 data bytes, more
            // than the first descriptor read has room for, and the length's low byte is set to
            // match, as 100 fits in one byte.
            a.payload.resize(16 + 100, 0x12);
            a.payload[12] = 100;
        }
        return true;
    });
    rig.requestUse();
    ASSERT_TRUE(rig.pumpUntil([&] { return !rig.kernel.attachedDevices().empty(); }));
    auto d = rig.kernel.attachedDevices()[0];
    // The wait succeeds when enumeration has come to an end, whether or not it worked. The state
    // below tells which.
    ASSERT_TRUE(d->waitEnumerated(kWait));
    EXPECT_EQ(d->state(), KernelStandInDevice::State::EnumerationFailed);
    EXPECT_NE(d->enumerationError().find("error -75"), std::string::npos) << d->enumerationError();
}

TEST_F(UsbBridgeE2ETest, TracedMessagesShowBothDirections)
{
    LogCapture log;
    rig.bridgeHost.trace = true;
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    rig.bridgeHost.trace = false;
    // Log records written by other threads are delivered by the main thread, so the loop has to
    // run once more before they are counted.
    TestEventLoop::pumpEvents();
    EXPECT_GE(log.countContaining("d->u:13 07"), 1u);
    EXPECT_GE(log.countContaining("u->d:14 07"), 1u);
    EXPECT_EQ(log.countContaining("u->d:39 07"), 1u);
}

// ---- a changed configuration ----

class SecondConfigurationE2ETest : public UsbBridgeE2ETest {
protected:
    static BridgeRig::Options second()
    {
        BridgeRig::Options o;
        o.device.secondConfiguration = true;
        return o;
    }
    SecondConfigurationE2ETest() : UsbBridgeE2ETest(second()) {}
};

TEST_F(SecondConfigurationE2ETest, EndpointKindsFollowTheConfigurationInUse)
{
    std::vector<std::uint32_t> pipeTypes;
    std::mutex lock;
    rig.host.setRequestObserver([&](int, const FakeMessage& m) {
        if (m.type != FakeUsbHost::kBulkIntTransfer)
            return;
        // The reader moves on with each call, so the fields must be read in their wire order:
        // endpoint, one byte of flags, then the pipe type. The endpoint and flags are read just to
        // get past them.
        ByteReader in(m.payload);
        std::uint32_t endpoint = 0, pipe = 0;
        std::uint8_t flags = 0;
        in.u32le(endpoint);
        in.u8(flags);
        in.u32le(pipe);
        // The observer runs while the server handles a message, not in step with the test body,
        // which takes the same lock before it looks at the list.
        std::lock_guard<std::mutex> g(lock);
        pipeTypes.push_back(pipe);
    });
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, {1}), kWait)); // bulk in configuration 1
    // Request 9 is SET_CONFIGURATION, with the value 2. The bridge has to notice it in passing,
    // because the endpoint kinds it sends afterwards depend on it.
    auto set = d->transfer(StandInUrb::control({0x00, 9, 2, 0, 0}), kWait);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 0);
    EXPECT_EQ(rig.driver->attachedConfiguration(7, 1), 2u);
    ASSERT_TRUE(d->transfer(StandInUrb::bulkOut(0x02, {2}), kWait));
    std::lock_guard<std::mutex> g(lock);
    // The first and the last entry are compared, the writes before and after the change. Both went
    // to endpoint 0x02, so the difference comes from the configuration alone.
    ASSERT_GE(pipeTypes.size(), 2u);
    EXPECT_EQ(pipeTypes[0], 3u);     // bulk
    EXPECT_EQ(pipeTypes.back(), 1u); // interrupt in configuration 2
    expectNotDropped(d);
}

// ---- the kernel device monitor's events ----

// Feeds the server table from the real connection's events, as the
// application does.
class TableFeed : public wxEvtHandler {
public:
    explicit TableFeed(ServerTable& table) : table_(table)
    {
        wxTheApp->Bind(wxEVT_THREAD, &TableFeed::onConnection, this, EVENT_CONNECTION_STATE);
        wxTheApp->Bind(wxEVT_THREAD, &TableFeed::onDevice, this, EVENT_DEVICE_STATE);
    }
    ~TableFeed() override
    {
        // Unbind finds a handler by the same event type, method, object and id that were given to
        // Bind, so the two lists have to be changed together.
        wxTheApp->Unbind(wxEVT_THREAD, &TableFeed::onConnection, this, EVENT_CONNECTION_STATE);
        wxTheApp->Unbind(wxEVT_THREAD, &TableFeed::onDevice, this, EVENT_DEVICE_STATE);
    }

private:
    void onConnection(wxThreadEvent& e) { table_.handleConnectionState(e); }
    void onDevice(wxThreadEvent& e) { table_.handleDeviceState(e); }
    ServerTable& table_;
};

class OsDeviceE2ETest : public EventLoopTest {
protected:
    static BridgeRig::Options withRecord()
    {
        BridgeRig::Options o;
        FakeDevice d;
        d.address = 7;
        d.idVendor = 0x1209;
        d.idProduct = 0xbc01;
        d.deviceState = 1;
        d.deviceSerial = "BC-0001";
        d.parentHubAddress = 12;
        d.parentHubPort = 3;
        d.parentHubContainerIDPrefix = 9;
        o.server.devices.push_back(d);
        return o;
    }
    // The table names a server by its serial number, which is why the answer below carries
    // \"FAKE-0001\" as the server name. The order of these members matters: the feed refers to the
    // table and listens before the rig exists, and the rig is destroyed first.
    ServerTable table{[](const ConnectionEvent& c) { return c.serverSerial; }};
    TableFeed feed{table};
    BridgeRig rig{withRecord()};
};

TEST_F(OsDeviceE2ETest, TtyOnTheDevicesPortIsAnsweredWithItsIdentity)
{
    rig.bridgeHost.table = &table;
    ASSERT_TRUE(rig.start()) << rig.lastError();
    std::uint16_t vid = 0, pid = 0;
    bool found = false;
    // The table fills from events, so the loop is pumped until it knows device 7 of connection 1.
    // Without this the bridge could be asked for an identity the table does not have yet.
    ASSERT_TRUE(rig.pumpUntil([&] {
        table.lookupDeviceSerial(1, 7, vid, pid, found);
        return found;
    }));
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    EventRecorder rec({EVENT_OS_TTY_DEVICE_BOUND, EVENT_OS_DEVICE_BOUND_B});
    OSDeviceAddedPayload none;
    none.deviceName = "/dev/ttyACM9";
    none.vhciPort = 0; // no port: matches nothing
    queuePayload(EVENT_OS_TTY_DEVICE_ADDED, none);
    OSDeviceAddedPayload other = none;
    other.vhciPort = 5; // a port without a used device
    queuePayload(EVENT_OS_TTY_DEVICE_ADDED, other);
    OSDeviceAddedPayload tty = none;
    tty.deviceName = "/dev/ttyACM0";
    tty.vhciPort = 1; // port 0, counted from 1
    // The two events that match nothing are queued first. Events are handled in order, so a wrong
    // answer to one of them would stand in the recorded list before the right ones.
    queuePayload(EVENT_OS_TTY_DEVICE_ADDED, tty);
    queuePayload(EVENT_OS_DEVICE_ADDED_B, tty);
    ASSERT_TRUE(rec.waitFor(EVENT_OS_DEVICE_BOUND_B));
    // The exact list shows that the four events led to two answers, one for each kind, both for
    // the port in use.
    ASSERT_EQ(rec.ids(), (std::vector<int>{EVENT_OS_TTY_DEVICE_BOUND, EVENT_OS_DEVICE_BOUND_B}));
    OsDeviceBoundEventPayload p;
    ASSERT_TRUE(rec.payload(0, p));
    // The connection and address come from the port, the remaining fields from the device record
    // in the fixture, and the name from the event that was answered.
    EXPECT_EQ(p.connectionId, 1);
    EXPECT_EQ(p.address, 7u);
    EXPECT_EQ(p.idVendor, 0x1209);
    EXPECT_EQ(p.idProduct, 0xbc01);
    EXPECT_EQ(p.deviceSerial, "BC-0001");
    EXPECT_EQ(p.osDeviceName, "/dev/ttyACM0");
    EXPECT_EQ(p.serverName, "FAKE-0001");
    EXPECT_EQ(p.parentHubAddress, 12u);
    EXPECT_EQ(p.parentHubPort, 3);
    EXPECT_EQ(p.parentHubContainerIDPrefix, 9);
}

} // namespace
