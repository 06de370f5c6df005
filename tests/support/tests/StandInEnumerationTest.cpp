// The kernel stand-in, the usbip codec and the simulated device together
// over a real socket pair: a device attached through the attach line is
// enumerated as the kernel does it and then carries traffic of every kind,
// served by a small usbip responder written here.
#include "support/FdIo.h"
#include "support/KernelStandIn.h"
#include "support/SimulatedUsbDevice.h"

#include "driver/UsbipRequestReader.h"
#include "support/UsbipMessages.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
// An upper bound on a wait, not a delay: a wait ends as soon as its condition holds.
constexpr auto kWait = 10s;

// Serves one simulated device on the far end of an attached socket: each
// CMD_SUBMIT goes to the device and its result back as RET_SUBMIT (held
// transfers when they complete); CMD_UNLINK cancels a held transfer.
class UsbipResponder {
public:
    // Takes over fd, which the destructor closes, but only refers to the device, which must
    // outlive this object.
    UsbipResponder(int fd, SimulatedUsbDevice& device) : fd_(fd), device_(device)
    {
        // Set before the thread starts, so no transfer can be held without a way to report its
        // end. The tag is the 32-bit seqnum that submit() passed to the device, so the narrowing
        // loses nothing.
        device_.setCompletionHandler([this](std::uint64_t tag, const UsbTransferResult& r) {
            completeHeld(static_cast<std::uint32_t>(tag), r);
        });
        thread_ = std::thread([this] { run(); });
    }
    // The order matters. The handler goes first because it captures this object; the shutdown then
    // wakes a blocked read so that the join can return; the descriptor is closed last, so its
    // number can't be reused while the thread still reads from it.
    ~UsbipResponder()
    {
        device_.setCompletionHandler(nullptr);
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    // Returns a copy, since the service thread may still be appending.
    std::vector<usbip::SetupPacket> setups() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return setups_;
    }
    // Returns true at once if run() has already ended, because the flag is tested before sleeping;
    // false means the timeout passed first.
    bool waitEnded(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ended_; });
    }

private:
    // Body of the service thread. Anything but a complete request ends it, including the end of
    // the stream; a request with another command gets no reply.
    void run()
    {
        UsbipRequestReader reader;
        while (reader.readFrom(fd_) == UsbipRequestReader::Outcome::Complete) {
            if (reader.header().base.command == usbip::CMD_SUBMIT)
                submit(reader);
            else if (reader.header().base.command == usbip::CMD_UNLINK)
                unlink(reader.header());
        }
        // The flag is set under the mutex so that waitEnded() can't miss the notification between
        // testing it and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // Control and isochronous requests are answered before this returns. The others are entered in
    // held_ and answered through completeHeld(), either now or when the device finishes them.
    void submit(const UsbipRequestReader& r)
    {
        const usbip::Header& h = r.header();
        const Bytes out(r.outData().begin(), r.outData().end());
        if (h.base.ep == 0) {
            usbip::SetupPacket s = usbip::SetupPacket::fromBytes(h.cmdSubmit.setup);
            {
                // Recorded before the answer goes out, so a test that has seen the reply also
                // finds the request in setups().
                std::lock_guard<std::mutex> lock(mutex_);
                setups_.push_back(s);
            }
            answer(h.base, device_.handleControl(s, out));
            return;
        }
        // Builds the endpoint address with the direction in bit 7: direction 1 and endpoint 1 give
        // 0x81.
        const auto address = static_cast<std::uint8_t>((h.base.direction << 7) | h.base.ep);
        if (r.isIsochronous()) {
            isochronous(h, r.isoDescriptors(), out, address);
            return;
        }
        {
            // Known before the device sees it, since it may complete on another thread.
            std::lock_guard<std::mutex> lock(mutex_);
            held_[h.base.seqnum] = h.base;
        }
        // An empty result means the device holds the transfer. An immediate one takes the same
        // path as a late one, so the held_ entry is removed in both cases.
        std::optional<UsbTransferResult> done =
            device_.submit(h.base.seqnum, address, out, h.cmdSubmit.transferBufferLength);
        if (done)
            completeHeld(h.base.seqnum, *done);
    }

    // The device's data lies at the offsets asked for, while the reply carries IN packets without
    // gaps and leaves the offsets to the descriptors. With packets of 192 asked and 192, 100 and 0
    // received, 292 bytes are sent and the second descriptor still says offset 192.
    void isochronous(const usbip::Header& h, std::span<const usbip::IsoPacketDescriptor> asked, const Bytes& out,
                     std::uint8_t address)
    {
        std::vector<std::uint32_t> lengths;
        for (const usbip::IsoPacketDescriptor& d : asked)
            lengths.push_back(d.length);
        UsbIsoResult res = device_.submitIso(address, lengths, out, static_cast<std::uint32_t>(h.cmdSubmit.startFrame));
        std::vector<usbip::IsoPacketDescriptor> descriptors;
        Bytes packed;
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < asked.size(); ++i) {
            const UsbIsoPacketResult& p = res.packets[i];
            descriptors.push_back({asked[i].offset, asked[i].length, p.actualLength, p.status});
            total += p.actualLength;
            if (h.base.direction == usbip::DIR_IN)
                packed.insert(packed.end(), res.data.begin() + asked[i].offset,
                              res.data.begin() + asked[i].offset + p.actualLength);
        }
        usbip::RetSubmit body{res.status, total, static_cast<std::int32_t>(res.startFrame),
                              static_cast<std::uint32_t>(asked.size()), res.errorCount};
        send(usbip::buildRetSubmit(h.base, body, packed, descriptors));
    }

    // Runs on the service thread or on whichever thread completes the transfer. Whoever removes
    // the entry under the lock sends the reply, so a seqnum is answered at most once. The lock is
    // released before the write, which may block.
    void completeHeld(std::uint32_t seq, const UsbTransferResult& r)
    {
        usbip::HeaderBasic base;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = held_.find(seq);
            if (it == held_.end())
                return; // unlinked meanwhile
            base = it->second;
            held_.erase(it);
        }
        answer(base, r);
    }

    // Only an IN reply carries data; an OUT reply reports just the count. The zeros are the start
    // frame, packet count and error count, which matter only to isochronous transfers.
    void answer(const usbip::HeaderBasic& base, const UsbTransferResult& r)
    {
        usbip::RetSubmit body{r.status, r.actualLength, 0, 0, 0};
        send(usbip::buildRetSubmit(base, body, base.direction == usbip::DIR_IN ? r.data : Bytes{}));
    }

    // The request has two numbers: its own in the header, which the reply uses, and that of the
    // transfer to cancel. The held_ entry is dropped only if the device gave the transfer up;
    // otherwise it belongs to completeHeld().
    void unlink(const usbip::Header& h)
    {
        const std::uint32_t target = h.cmdUnlink.seqnum;
        bool cancelled = device_.cancel(target);
        if (cancelled) {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.erase(target);
        }
        // A request already answered is reported as such with status 0.
        send(usbip::buildRetUnlink(h.base, cancelled ? usbip::kUnlinkedStatus : 0));
    }

    // Replies can come from two threads, and the lock keeps their bytes from mixing on the stream.
    void send(const Bytes& b)
    {
        std::lock_guard<std::mutex> lock(writeLock_);
        writeAll(fd_, b.data(), b.size());
    }

    const int fd_;
    SimulatedUsbDevice& device_;
    // Guards held_, setups_ and ended_.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Basic headers of unanswered transfers by seqnum, kept because a late reply needs the
    // request's direction and number.
    std::map<std::uint32_t, usbip::HeaderBasic> held_;
    std::vector<usbip::SetupPacket> setups_;
    bool ended_ = false;
    std::mutex writeLock_;
    std::thread thread_;
};

bool sameSetup(const usbip::SetupPacket& a, const usbip::SetupPacket& b)
{
    return a.toBytes() == b.toBytes();
}

// A simulated device attached through the stand-in's attach file and served by a responder.
class AttachedDevice : public ::testing::Test {
protected:
    // The port and speed must suit the device's own speed: the tests use port 0 with speed 3 for
    // high speed and port 8 with speed 5 for SuperSpeed. Returns once the device is configured.
    void attach(SimulatedUsbDevice::Options options, unsigned port, std::uint32_t speed)
    {
        device_ = std::make_unique<SimulatedUsbDevice>(options);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // Serving starts before the attach line is written, so enumeration finds someone to answer
        // it. The responder now owns sv[0].
        responder_ = std::make_unique<UsbipResponder>(sv[0], *device_);
        kernelFd_ = sv[1];
        std::string line;
        ASSERT_TRUE(VhciKernel::attachLine(port, sv[1], 4, speed, line));
        ASSERT_TRUE(kernel_.writeAttach(VhciLayout::Multiple, line).ok());
        ::close(sv[1]); // the kernel keeps its own copy
        usbip_ = kernel_.waitForAttach(0, kWait);
        ASSERT_NE(usbip_, nullptr);
        ASSERT_TRUE(usbip_->waitEnumerated(kWait));
        ASSERT_EQ(usbip_->state(), KernelStandInDevice::State::Configured) << usbip_->enumerationError();
    }
    void TearDown() override { responder_.reset(); }
    std::optional<StandInUrbResult> control(usbip::SetupPacket s, Bytes out = {})
    {
        return usbip_->transfer(StandInUrb::control(s, std::move(out)), kWait);
    }

    KernelStandIn kernel_;
    // Declared before responder_, so it is destroyed after the responder that refers to it.
    std::unique_ptr<SimulatedUsbDevice> device_;
    std::unique_ptr<UsbipResponder> responder_;
    std::shared_ptr<KernelStandInDevice> usbip_;
    // Only the number, for comparison with the status text; attach() closes the descriptor itself.
    int kernelFd_ = -1;
};

TEST_F(AttachedDevice, IsEnumeratedTheWayTheKernelDoesIt)
{
    attach({}, 0, 3);
    const SimulatedUsbDevice& d = *device_;
    EXPECT_EQ(usbip_->deviceDescriptor(), d.deviceDescriptor());
    EXPECT_EQ(usbip_->configurations(), (std::vector<Bytes>{d.configurationDescriptor(0)}));
    EXPECT_EQ(usbip_->strings(),
              (std::map<std::uint8_t, Bytes>{
                  {1, d.stringDescriptor(1)}, {2, d.stringDescriptor(2)}, {3, d.stringDescriptor(3)}}));
    EXPECT_EQ(usbip_->configurationValue(), 1);
    EXPECT_EQ(d.configuration(), 1);
    EXPECT_EQ(d.address(), 0); // the controller answers SET_ADDRESS itself

    const std::uint16_t total = static_cast<std::uint16_t>(d.configurationDescriptor(0).size());
    // Fields are request type, request, value, index and length. The 9-byte configuration read
    // yields the total length for the next one, string 0 lists the languages, and strings 2, 1 and
    // 3 are then read in language 0x0409. The last entry is SET_CONFIGURATION 1.
    const usbip::SetupPacket expected[] = {
        {0x80, 6, 0x0100, 0, 64},       {0x80, 6, 0x0100, 0, 18},       {0x80, 6, 0x0200, 0, 9},
        {0x80, 6, 0x0200, 0, total},    {0x80, 6, 0x0300, 0, 255},      {0x80, 6, 0x0302, 0x0409, 255},
        {0x80, 6, 0x0301, 0x0409, 255}, {0x80, 6, 0x0303, 0x0409, 255}, {0x00, 9, 1, 0, 0},
    };
    std::vector<usbip::SetupPacket> seen = responder_->setups();
    ASSERT_EQ(seen.size(), std::size(expected));
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_TRUE(sameSetup(seen[i], expected[i])) << "request " << i;

    char line[64];
    // The 4 given to attachLine() shows up as 00000004, and the descriptor number is padded to six
    // digits.
    std::snprintf(line, sizeof line, "hs  0000 006 003 00000004 %06d 3-1\n", kernelFd_);
    EXPECT_NE(kernel_.statusText(0).find(line), std::string::npos) << kernel_.statusText(0);
}

TEST_F(AttachedDevice, CarriesBulkInterruptControlAndIsochronousTraffic)
{
    attach({}, 0, 3);
    // A bulk read waits until the loopback has data.
    std::uint32_t read = usbip_->submit(StandInUrb::bulkIn(1, 512));
    std::optional<StandInUrbResult> wrote = usbip_->transfer(StandInUrb::bulkOut(2, {1, 2, 3, 4}), kWait);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(wrote->actualLength, 4u);
    std::optional<StandInUrbResult> r = usbip_->await(read, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->data, (Bytes{1, 2, 3, 4}));

    std::uint32_t report = usbip_->submit(StandInUrb::interruptIn(3, 16));
    device_->queueInterruptReport({0x10, 0x20});
    r = usbip_->await(report, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Bytes{0x10, 0x20}));

    ASSERT_EQ(control({0x40, SimulatedUsbDevice::kVendorStore, 0, 0, 3}, {7, 7, 7})->actualLength, 3u);
    // Asks for 16 bytes and gets the 3 stored above, a short read.
    EXPECT_EQ(control({0xc0, SimulatedUsbDevice::kVendorFetch, 0, 0, 16})->data, (Bytes{7, 7, 7}));

    ASSERT_EQ(control({0x01, 11, 1, 1, 0})->status, 0); // SET_INTERFACE 1, alternate 1
    device_->setIsoInActualLengths({192, 100, 0});
    r = usbip_->transfer(StandInUrb::isoIn(4, {192, 192, 192}), kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, StandInUrbResult::Outcome::Completed);
    EXPECT_EQ(r->actualLength, 292u);
    // The buffer keeps its full 3 * 192 bytes although only 292 arrived: the second packet fills
    // 192 to 291, and the rest stays zero.
    ASSERT_EQ(r->data.size(), 576u);
    EXPECT_EQ(r->data[0], 0);   // first packet's fill
    EXPECT_EQ(r->data[192], 1); // second packet at its own offset
    EXPECT_EQ(r->data[291], 1);
    EXPECT_EQ(r->data[292], 0);

    r = usbip_->transfer(StandInUrb::isoOut(5, {2, 2}, {9, 8, 7, 6}), kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actualLength, 4u);
    EXPECT_EQ(device_->isoOutReceived(), (Bytes{9, 8, 7, 6}));
    EXPECT_FALSE(usbip_->gone()) << usbip_->dropReason();
}

TEST_F(AttachedDevice, UnlinkCancelsAHeldRead)
{
    attach({}, 0, 3);
    std::uint32_t read = usbip_->submit(StandInUrb::bulkIn(1, 64));
    // Cancelled once the device holds it (before, there would be nothing to cancel).
    ASSERT_TRUE(device_->waitForHeldTransfers(1, kWait));
    std::uint32_t unlink = usbip_->unlink(read);
    ASSERT_NE(unlink, 0u);
    std::optional<StandInUrbResult> r = usbip_->await(read, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, StandInUrbResult::Outcome::Unlinked);
    // This status comes from the branch of unlink() where the device really cancelled; a read
    // already answered would give 0.
    EXPECT_EQ(r->status, usbip::kUnlinkedStatus);
    EXPECT_EQ(device_->heldTransfers(), 0u);
    // Data written later is not lost to the cancelled read.
    usbip_->transfer(StandInUrb::bulkOut(2, {5}), kWait);
    EXPECT_EQ(usbip_->transfer(StandInUrb::bulkIn(1, 64), kWait)->data, (Bytes{5}));
}

// The stall must end a read already held as well as one submitted afterwards.
TEST_F(AttachedDevice, HaltedEndpointStallsUntilItsHaltIsCleared)
{
    attach({}, 0, 3);
    std::uint32_t read = usbip_->submit(StandInUrb::bulkIn(1, 64));
    ASSERT_TRUE(device_->waitForHeldTransfers(1, kWait));
    device_->stallEndpoint(SimulatedUsbDevice::kBulkIn);
    EXPECT_EQ(usbip_->await(read, kWait)->status, usbstatus::kStall);
    EXPECT_EQ(usbip_->transfer(StandInUrb::bulkIn(1, 64), kWait)->status, usbstatus::kStall);
    // The index 0x81 names IN endpoint 1, the one stalled above.
    ASSERT_EQ(control({0x02, 1, 0, 0x81, 0})->status, 0); // CLEAR_FEATURE ENDPOINT_HALT
    usbip_->transfer(StandInUrb::bulkOut(2, {3}), kWait);
    EXPECT_EQ(usbip_->transfer(StandInUrb::bulkIn(1, 64), kWait)->data, (Bytes{3}));
}

TEST_F(AttachedDevice, SuperSpeedDeviceIsServedOnTheSuperSpeedHub)
{
    SimulatedUsbDevice::Options o;
    o.speed = SimulatedUsbDevice::Super;
    attach(o, 8, 5);
    // At SuperSpeed this byte is an exponent: 9 means 2^9 = 512 bytes for endpoint 0.
    EXPECT_EQ(usbip_->deviceDescriptor()[7], 9);
    char line[64];
    std::snprintf(line, sizeof line, "ss  0008 006 005 00000004 %06d 4-1\n", kernelFd_);
    EXPECT_NE(kernel_.statusText(0).find(line), std::string::npos) << kernel_.statusText(0);
    usbip_->transfer(StandInUrb::bulkOut(2, Bytes(1024, 1)), kWait);
    EXPECT_EQ(usbip_->transfer(StandInUrb::bulkIn(1, 4096), kWait)->actualLength, 1024u);
}

TEST_F(AttachedDevice, DetachEndsTheDeviceAndTheFarEndSeesIt)
{
    attach({}, 0, 3);
    std::uint32_t read = usbip_->submit(StandInUrb::bulkIn(1, 64));
    ASSERT_TRUE(kernel_.writeDetach(VhciLayout::Multiple, "0").ok());
    EXPECT_EQ(usbip_->await(read, kWait)->outcome, StandInUrbResult::Outcome::DeviceGone);
    EXPECT_TRUE(responder_->waitEnded(kWait));
    // Status 004 marks the port as free again.
    EXPECT_NE(kernel_.statusText(0).find("hs  0000 004"), std::string::npos);
}

} // namespace
