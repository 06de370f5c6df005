// The kernel stand-in on its own, with the test playing the far end of the
// attached socket by hand: status files, attach and detach as the kernel
// takes them, sequence numbers per hub, and the strict reply checks that
// drop a device.
#include "support/KernelStandIn.h"

#include "driver/UsbipRequestReader.h"
#include "driver/VhciStatusTable.h"
#include "support/UsbipMessages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
// Upper limit for the waits on results, enumeration and loss of the device. seesEnd() does not use
// it: its read blocks until the far end sends a byte or ends the stream.
constexpr auto kWait = 5s;

// With enumeration off nothing is sent on attach, so the first request a Peer reads is the one the
// test submitted, and numbering starts at 1 with that request. Tests that use default options must
// answer the descriptor reads first.
KernelStandIn::Options manual()
{
    KernelStandIn::Options o;
    o.device.enumerate = false;
    return o;
}

// The far end of one attached device's socket, played by the test.
class Peer {
public:
    ~Peer()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // Makes a socket pair, attaches one end and closes the test's copy of it.
    VhciFileResult attach(KernelStandIn& kernel, unsigned port, std::uint32_t devid, std::uint32_t speed)
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // The test keeps this end for all reads and writes. Attach a Peer only once: a second call
        // would overwrite fd_, and the destructor would close only the newer descriptor.
        fd_ = sv[0];
        // Kept as a number only. The descriptor is closed before attach() returns, but the status
        // file goes on showing the value written in the attach line, so tests compare against it.
        kernelFd_ = sv[1];
        // The attach line is "port sockfd devid speed" in decimal: port 0, descriptor 7, devid 4
        // and speed 3 give "0 7 4 3".
        line_ = std::to_string(port) + " " + std::to_string(sv[1]) + " " + std::to_string(devid) + " " +
                std::to_string(speed);
        // Using the kernel's own layout lets the same helper serve old and new releases. The
        // descriptor must stay open until this call returns, because the line names it by number;
        // closing it earlier would make the attach fail.
        VhciFileResult r = kernel.writeAttach(kernel.layout(), line_);
        ::close(sv[1]);
        return r;
    }
    int fd() const { return fd_; }
    int kernelFd() const { return kernelFd_; }
    // One request from the stand-in; fails the test when none comes.
    usbip::Header next()
    {
        // EXPECT does not leave the function, so after a failed read the test carries on with
        // whatever header the reader holds.
        EXPECT_EQ(reader_.readFrom(fd_), UsbipRequestReader::Outcome::Complete);
        // Copied out because the same reader takes the next request, so lastData() always belongs
        // to the latest next().
        lastData_.assign(reader_.outData().begin(), reader_.outData().end());
        return reader_.header();
    }
    const Bytes& lastData() const { return lastData_; }
    void send(const Bytes& b)
    {
        // MSG_NOSIGNAL turns a write to a closed far end into an error instead of a SIGPIPE that
        // would end the whole test program. A failed ASSERT here returns from send() only; the
        // calling test goes on.
        ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }
    void endWrites() { ::shutdown(fd_, SHUT_WR); }
    // True when the stand-in has shut its end down.
    bool seesEnd()
    {
        std::uint8_t b;
        // A read of 0 means end of stream. A request still waiting in the socket would give 1 and
        // so false, which is why tests take outstanding requests with next() before they call
        // this.
        return ::read(fd_, &b, 1) == 0;
    }

private:
    int fd_ = -1;
    int kernelFd_ = -1;
    std::string line_;
    UsbipRequestReader reader_;
    Bytes lastData_;
};

// Answers a request by reusing its base, so sequence number, direction and endpoint match unless
// the test alters them first. The body is written in the order status, actual length, start frame,
// number of packets, error count: {0, 18, 0, 0, 0} is a success with 18 bytes.
Bytes retSubmit(const usbip::Header& req, usbip::RetSubmit body, const Bytes& data = {},
                const std::vector<usbip::IsoPacketDescriptor>& iso = {})
{
    return usbip::buildRetSubmit(req.base, body, data, iso);
}

std::string statusLine(const KernelStandIn& k, unsigned index, std::size_t line)
{
    std::string text = k.statusText(index);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < line; ++i)
        pos = text.find('\n', pos) + 1;
    return text.substr(pos, text.find('\n', pos) - pos);
}

TEST(KernelStandInStatus, FreshControllerInTheKernelsFormat)
{
    KernelStandIn::Options o = manual();
    // Both hubs get this many ports and the numbers run on from one to the other: hs has 0 and 1,
    // ss has 2 and 3. In the sta column 004 is a free port.
    o.portsPerHub = 2;
    KernelStandIn k(o);
    EXPECT_EQ(k.statusText(0), "hub port sta spd dev      sockfd local_busid\n"
                               "hs  0000 004 000 00000000 000000 0-0\n"
                               "hs  0001 004 000 00000000 000000 0-0\n"
                               "ss  0002 004 000 00000000 000000 0-0\n"
                               "ss  0003 004 000 00000000 000000 0-0\n");
}

TEST(KernelStandInStatus, EachControllerHasItsFileAndPortNumbers)
{
    KernelStandIn::Options o = manual();
    o.controllers = 2;
    KernelStandIn k(o);
    std::string text;
    ASSERT_TRUE(k.readStatus(VhciLayout::Multiple, 1, text).ok());
    VhciStatusTable second = VhciStatusTable::parse(text, VhciLayout::Multiple);
    // With the default of 8 ports per hub a controller has 16, so the second one covers 16 to 31.
    // Its SuperSpeed hub starts after its 8 high-speed ports, at 16 + 8 = 24.
    ASSERT_EQ(second.ports().size(), 16u);
    EXPECT_EQ(second.ports().front().port, 16u);
    EXPECT_EQ(second.ports().back().port, 31u);
    EXPECT_EQ(second.freePort(VhciHub::Super), 24);
    // Indexes count from 0, so 2 is the first one past the two controllers.
    EXPECT_EQ(k.readStatus(VhciLayout::Multiple, 2, text).error, ENOENT);
    // Only the files of the layout in use exist; asking for the other layout gives the same error
    // as a missing file.
    EXPECT_EQ(k.readStatus(VhciLayout::Single, 0, text).error, ENOENT);
    EXPECT_TRUE(k.readControllerStatus("vhci_hcd.0", text).ok());
    // Only the first controller's name is found here, even with two controllers configured.
    EXPECT_EQ(k.readControllerStatus("vhci_hcd.1", text).error, ENOENT);

    // The injected failure is tied to one status file by its index and takes the place of text
    // that would otherwise be read.
    k.setStatusFailure(0, VhciFileResult::failure(VhciFileStep::Transfer, EIO));
    EXPECT_EQ(k.readStatus(VhciLayout::Multiple, 0, text).error, EIO);
}

TEST(KernelStandInStatus, OlderKernelHasOneFileWithoutHubs)
{
    KernelStandIn::Options o = manual();
    // The release string decides the layout: this one selects the single status file, while the
    // default release uses one file per controller.
    o.release = "4.12.14";
    KernelStandIn k(o);
    EXPECT_EQ(k.layout(), VhciLayout::Single);
    std::string text;
    EXPECT_EQ(k.readStatus(VhciLayout::Multiple, 0, text).error, ENOENT);
    ASSERT_TRUE(k.readStatus(VhciLayout::Single, 0, text).ok());
    // The inner find gives the first newline and the outer one the second; the final + 1 keeps
    // that newline, so exactly the header and the line of port 0 are compared.
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
              "prt sta spd bus dev socket           local_busid\n"
              "000 004 000 000 000 0000000000000000 0-0\n");
    Peer p;
    ASSERT_TRUE(p.attach(k, 0, 4, 3).ok());
    // Port 0 is taken by the attach above, so the next free one is 1. This also shows that the
    // table parser reads the older columns.
    EXPECT_EQ(VhciStatusTable::parse(k.statusText(0), VhciLayout::Single).freePort(VhciHub::High), 1);
    // The older controller has no SuperSpeed hub.
    Peer super;
    EXPECT_EQ(super.attach(k, 1, 5, 5).error, EINVAL);
}

TEST(KernelStandInAttach, TakesItsOwnCopyOfTheSocketAndShowsTheAddressState)
{
    KernelStandIn k; // enumerates like the kernel
    Peer p;
    ASSERT_TRUE(p.attach(k, 0, 4, 3).ok());
    // The test has closed its copy of the attached end: the stand-in's copy works.
    usbip::Header first = p.next();
    // Enumeration starts with a device descriptor read on endpoint 0, and that read uses up
    // sequence number 1.
    EXPECT_EQ(first.base.command, usbip::CMD_SUBMIT);
    EXPECT_EQ(first.base.seqnum, 1u);
    EXPECT_EQ(first.base.devid, 4u);
    EXPECT_EQ(first.base.direction, usbip::DIR_IN);
    EXPECT_EQ(first.base.ep, 0u);
    EXPECT_EQ(first.cmdSubmit.transferBufferLength, 64u);
    EXPECT_TRUE(first.cmdSubmit.transferFlags & usbip::URB_DIR_IN);
    // The last two bytes are the requested length, low byte first: 0x0040 is 64, the same as the
    // transfer buffer length checked above.
    EXPECT_EQ(first.cmdSubmit.setup, (std::array<std::uint8_t, 8>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x40, 0x00}));
    // State 005 is an attached port whose device has no address yet. Speed, devid and socket stay
    // zero in this state, although the attach line has already supplied them.
    EXPECT_EQ(statusLine(k, 0, 1), "hs  0000 005 000 00000000 000000 0-0");

    Bytes descriptor{18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0xbc, 0, 1, 0, 0, 0, 1};
    // 18 bytes for a 64-byte read is a short reply, which is accepted; the data sent must be as
    // long as the actual length given here.
    p.send(retSubmit(first, {0, 18, 0, 0, 0}, descriptor));
    // Reading this request before looking at the status file also fixes the order: the address is
    // set by then, so the check below cannot run too early.
    usbip::Header second = p.next(); // sent once the address is set
    EXPECT_EQ(second.cmdSubmit.transferBufferLength, 18u);
    char expected[64];
    // State 006 comes with the address, and now speed, devid, socket and bus id are filled in. The
    // socket column repeats the number from the attach line, padded to six digits, although the
    // test has closed that descriptor.
    std::snprintf(expected, sizeof expected, "hs  0000 006 003 00000004 %06d 3-1", p.kernelFd());
    EXPECT_EQ(statusLine(k, 0, 1), expected);
    EXPECT_EQ(k.attachLines().size(), 1u);
}

TEST(KernelStandInEnumeration, StalledDescriptorReadFailsEnumerationBeforeTheAddress)
{
    KernelStandIn k;
    Peer p;
    ASSERT_TRUE(p.attach(k, 0, 4, 3).ok());
    // A status of -32 is -EPIPE, which is how a stalled endpoint is reported.
    p.send(retSubmit(p.next(), {-32, 0, 0, 0, 0}));
    // Holding the shared pointer lets the test ask the device for its state and error text
    // whatever happens to the port.
    std::shared_ptr<KernelStandInDevice> d = k.waitForAttach(0, kWait);
    ASSERT_TRUE(d->waitEnumerated(kWait));
    EXPECT_EQ(d->state(), KernelStandInDevice::State::EnumerationFailed);
    EXPECT_EQ(d->enumerationError(), "device descriptor read/64, error -32");
    EXPECT_FALSE(d->gone()); // a device that answers badly stays attached
    EXPECT_EQ(statusLine(k, 0, 1), "hs  0000 005 000 00000000 000000 0-0");
}

TEST(KernelStandInEnumeration, UnansweredRequestIsCancelledAfterTheStepTimeOut)
{
    KernelStandIn::Options o;
    // Short, so that the cancel comes quickly; the first request below is deliberately left
    // unanswered.
    o.device.enumerationStepTimeout = 20ms;
    KernelStandIn k(o);
    Peer p;
    ASSERT_TRUE(p.attach(k, 0, 4, 3).ok());
    usbip::Header first = p.next();
    usbip::Header unlink = p.next(); // the USB core gives up and cancels it
    EXPECT_EQ(unlink.base.command, usbip::CMD_UNLINK);
    // An unlink has a sequence number of its own in the base and names the request it cancels in
    // its body.
    EXPECT_EQ(unlink.cmdUnlink.seqnum, first.base.seqnum);
    // Confirms the cancel. The recorded error is still "timed out" and not the unlink status,
    // because the time-out was what ended the step.
    p.send(usbip::buildRetUnlink(unlink.base, usbip::kUnlinkedStatus));
    std::shared_ptr<KernelStandInDevice> d = k.waitForAttach(0, kWait);
    ASSERT_TRUE(d->waitEnumerated(kWait));
    EXPECT_EQ(d->enumerationError(), "device descriptor read/64, timed out");
}

TEST(KernelStandInAttach, RefusesWhatTheKernelRefuses)
{
    KernelStandIn k(manual());
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // An open socket of the wrong type. The pipe above is an open descriptor that is no socket at
    // all, so the two cover different refusals.
    int datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int stream[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
    // The one valid descriptor. Lines that use it can only be refused for their other fields.
    const std::string s = std::to_string(stream[1]);
    struct Case {
        std::string line;
        int error;
    };
    // The first six lines fail on their form or on port and speed: nothing, a missing field, a
    // word for a number, a port past the end, speeds outside the accepted range. The last three
    // are well formed and fail on the descriptor.
    const Case cases[] = {
        {"", EINVAL},
        {"0 " + s + " 4", EINVAL},
        {"x " + s + " 4 3", EINVAL},
        {"16 " + s + " 4 3", EINVAL}, // one controller has ports 0 to 15
        {"0 " + s + " 4 0", EINVAL},
        {"0 " + s + " 4 6", EINVAL},
        {"0 " + std::to_string(pipeFds[0]) + " 4 3", EINVAL},
        {"0 " + std::to_string(datagram) + " 4 3", EINVAL},
        {"0 987654 4 3", EINVAL},
    };
    for (const Case& c : cases) {
        VhciFileResult r = k.writeAttach(VhciLayout::Multiple, c.line);
        // Transfer means that the attach file could be opened and the write itself was refused,
        // unlike the Open failure injected further down.
        EXPECT_EQ(r.failedStep, VhciFileStep::Transfer) << c.line;
        EXPECT_EQ(r.error, c.error) << c.line;
    }
    EXPECT_EQ(k.writeAttach(VhciLayout::Single, "0 " + s + " 4 3").error, ENOENT);
    EXPECT_TRUE(k.attachedDevices().empty());
    // Refused lines are recorded as well: the nine cases plus the one written for the wrong layout
    // make ten.
    EXPECT_EQ(k.attachLines().size(), std::size(cases) + 1);

    ASSERT_TRUE(k.writeAttach(VhciLayout::Multiple, "0 " + s + " 4 3").ok());
    // Port 0 was taken by the line before, which gives EBUSY, where a malformed line gives EINVAL.
    EXPECT_EQ(k.writeAttach(VhciLayout::Multiple, "0 " + s + " 5 3").error, EBUSY);
    k.setAttachFailure(VhciFileResult::failure(VhciFileStep::Open, EACCES));
    // Port 1 is free and the line is valid, so this failure can only be the injected one.
    EXPECT_EQ(k.writeAttach(VhciLayout::Multiple, "1 " + s + " 5 3").failedStep, VhciFileStep::Open);
    for (int fd : {pipeFds[0], pipeFds[1], datagram, stream[0], stream[1]})
        ::close(fd);
}

TEST(KernelStandInAttach, HubIsChosenBySpeedAndPortWithinIt)
{
    KernelStandIn k(manual());
    Peer high;
    Peer super;
    // Port 8 with a high-speed device is port 0 of the hs hub, as in the kernel.
    ASSERT_TRUE(high.attach(k, 8, 4, 3).ok());
    // Both devices ask for port 8 and do not collide. Speed picks the hub and the port is taken
    // within its 8 ports, so each lands on port 0 of its hub: number 0 for hs, number 8 for ss.
    ASSERT_TRUE(super.attach(k, 8, 5, 5).ok());
    EXPECT_EQ(statusLine(k, 0, 1), "hs  0000 005 000 00000000 000000 0-0");
    EXPECT_EQ(statusLine(k, 0, 9), "ss  0008 005 000 00000000 000000 0-0");
    // Devices are looked up by the number in the status file, not the one in the attach line, so
    // the high-speed device written as port 8 is found at 0.
    ASSERT_NE(k.device(0), nullptr);
    EXPECT_EQ(k.device(0)->speed(), 3u);
    EXPECT_EQ(k.device(8)->speed(), 5u);
}

TEST(KernelStandInDetach, ClosesTheDeviceAndFreesThePort)
{
    KernelStandIn k(manual());
    Peer p;
    ASSERT_TRUE(p.attach(k, 3, 4, 3).ok());
    // Keeps the device object available after the port has let go of it; k.device(3) gives null
    // further down.
    std::shared_ptr<KernelStandInDevice> d = k.device(3);
    ASSERT_NE(d, nullptr);
    std::uint32_t seq = d->submit(StandInUrb::bulkIn(1, 64));
    // Takes the request off the socket but leaves it unanswered. It is then in flight at the
    // detach, and seesEnd() finds no bytes left over.
    p.next();
    ASSERT_TRUE(k.writeDetach(VhciLayout::Multiple, "3").ok());
    EXPECT_TRUE(p.seesEnd());
    EXPECT_EQ(d->state(), KernelStandInDevice::State::Closed);
    // A detach does not leave a waiter hanging: the open request ends with DeviceGone.
    EXPECT_EQ(d->await(seq, kWait)->outcome, StandInUrbResult::Outcome::DeviceGone);
    EXPECT_EQ(k.device(3), nullptr);
    EXPECT_EQ(statusLine(k, 0, 4), "hs  0003 004 000 00000000 000000 0-0");
    // A port that is already free cannot be detached again; the error is the same as for a port
    // out of range or a word.
    EXPECT_EQ(k.writeDetach(VhciLayout::Multiple, "3").error, EINVAL);
    EXPECT_EQ(k.writeDetach(VhciLayout::Multiple, "16").error, EINVAL);
    EXPECT_EQ(k.writeDetach(VhciLayout::Multiple, "three").error, EINVAL);
    // Each detach line is recorded in order, whether it succeeded or not.
    EXPECT_EQ(k.detachLines(), (std::vector<std::string>{"3", "3", "16", "three"}));
    // The port takes a new device.
    Peer again;
    EXPECT_TRUE(again.attach(k, 3, 4, 3).ok());
}

TEST(KernelStandInSequence, NumbersCountPerVirtualHub)
{
    KernelStandIn k(manual());
    Peer a;
    Peer b;
    Peer c;
    ASSERT_TRUE(a.attach(k, 0, 4, 3).ok());
    // Speed 2 goes to the same hub as speed 3, so this device shares its counter with the one on
    // port 0.
    ASSERT_TRUE(b.attach(k, 1, 5, 2).ok());
    ASSERT_TRUE(c.attach(k, 8, 6, 5).ok());
    EXPECT_EQ(k.device(0)->submit(StandInUrb::bulkIn(1, 8)), 1u);
    EXPECT_EQ(k.device(1)->submit(StandInUrb::bulkIn(1, 8)), 2u);
    EXPECT_EQ(k.device(0)->submit(StandInUrb::bulkIn(1, 8)), 3u);
    // The SuperSpeed hub counts on its own: the same number on another socket.
    EXPECT_EQ(k.device(8)->submit(StandInUrb::bulkIn(1, 8)), 1u);
    EXPECT_EQ(a.next().base.seqnum, 1u);
    // The first device sees 1 and then 3, because 2 went to its neighbour. A peer must therefore
    // not expect consecutive numbers on one socket.
    EXPECT_EQ(a.next().base.seqnum, 3u);
    EXPECT_EQ(b.next().base.seqnum, 2u);
    EXPECT_EQ(c.next().base.seqnum, 1u);
}

// One high-speed device with devid 4 on port 0, attached without enumeration. The test submits
// through device_ and answers through peer_.
class StandInReplies : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can use device_
        // without checking it.
        ASSERT_TRUE(peer_.attach(kernel_, 0, 4, 3).ok());
        device_ = kernel_.device(0);
        ASSERT_NE(device_, nullptr);
    }
    // Declared first and so destroyed last, after the peer has closed its end and device_ has
    // given up its reference.
    KernelStandIn kernel_{manual()};
    Peer peer_;
    std::shared_ptr<KernelStandInDevice> device_;
};

TEST_F(StandInReplies, InDataAndOutLengthsArriveAsSent)
{
    std::uint32_t in = device_->submit(StandInUrb::bulkIn(1, 512));
    usbip::Header req = peer_.next();
    EXPECT_EQ(req.base.ep, 1u);
    // Three bytes for a 512-byte buffer: the result holds only what was sent and is not padded.
    peer_.send(retSubmit(req, {0, 3, 0, 0, 0}, {7, 8, 9}));
    std::optional<StandInUrbResult> r = device_->await(in, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, StandInUrbResult::Outcome::Completed);
    EXPECT_EQ(r->actualLength, 3u);
    EXPECT_EQ(r->data, (Bytes{7, 8, 9}));

    std::uint32_t out = device_->submit(StandInUrb::bulkOut(2, Bytes(512, 0x11)));
    req = peer_.next();
    EXPECT_EQ(req.base.direction, usbip::DIR_OUT);
    EXPECT_EQ(peer_.lastData(), Bytes(512, 0x11));
    // A reply to an OUT request reports the length taken but carries no data, so nothing follows
    // the header.
    peer_.send(retSubmit(req, {0, 512, 0, 0, 0}));
    r = device_->await(out, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actualLength, 512u);
    EXPECT_TRUE(r->data.empty());

    std::uint32_t failed = device_->submit(StandInUrb::bulkIn(1, 64));
    peer_.send(retSubmit(peer_.next(), {-32, 0, 0, 0, 0}));
    // A failed transfer is passed on as the result's status and concerns that request alone; the
    // device stays attached.
    EXPECT_EQ(device_->await(failed, kWait)->status, -32);
    EXPECT_EQ(device_->state(), KernelStandInDevice::State::Attached);
    EXPECT_FALSE(device_->await(12345, 1ms)); // never sent
}

TEST_F(StandInReplies, PlainReplyMayCarryTheNoPacketsMarker)
{
    std::uint32_t seq = device_->submit(StandInUrb::bulkIn(1, 8));
    // The packet count may be this marker instead of 0 when the request had no packets. A real
    // count such as 1 drops the device, as the StandInDrops cases show.
    peer_.send(retSubmit(peer_.next(), {0, 1, 0, usbip::kNoIsoPackets, 0}, {5}));
    std::optional<StandInUrbResult> r = device_->await(seq, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data, (Bytes{5}));
    EXPECT_FALSE(device_->gone());
}

TEST_F(StandInReplies, IsochronousInDataIsMovedToEachPacketsOffset)
{
    std::uint32_t seq = device_->submit(StandInUrb::isoIn(4, {192, 192, 192}));
    usbip::Header req = peer_.next();
    EXPECT_EQ(req.cmdSubmit.numberOfPackets, 3u);
    EXPECT_EQ(req.cmdSubmit.transferBufferLength, 576u);
    // Only the bytes actually received travel, without gaps: 192 + 100 + 0 = 292 of the 576 in the
    // buffer.
    Bytes packed(292);
    std::fill(packed.begin(), packed.begin() + 192, 0xa1);
    std::fill(packed.begin() + 192, packed.end(), 0xb2);
    // Each packet is {offset, length, actual length, status}. Offsets and lengths must repeat
    // those of the request, and the actual lengths must add up to the reply's 292.
    peer_.send(retSubmit(req, {0, 292, 10, 3, 0}, packed, {{0, 192, 192, 0}, {192, 192, 100, 0}, {384, 192, 0, 0}}));
    std::optional<StandInUrbResult> r = device_->await(seq, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->actualLength, 292u);
    EXPECT_EQ(r->startFrame, 10);
    // The result has the full buffer size again. Packet 0 fills bytes 0 to 191 and packet 1 bytes
    // 192 to 291; the rest, from 292 on, was not received and reads as zero.
    ASSERT_EQ(r->data.size(), 576u);
    EXPECT_EQ(r->data[191], 0xa1);
    EXPECT_EQ(r->data[192], 0xb2);
    EXPECT_EQ(r->data[291], 0xb2);
    EXPECT_EQ(r->data[292], 0);
    ASSERT_EQ(r->isoPackets.size(), 3u);
    EXPECT_EQ(r->isoPackets[1].actualLength, 100u);
}

TEST_F(StandInReplies, UnlinkedRequestIsGivenBackByTheUnlinkReply)
{
    std::uint32_t seq = device_->submit(StandInUrb::bulkIn(1, 64));
    usbip::Header req = peer_.next();
    // Returns the sequence number of the unlink itself, or 0 when the named request is not in
    // flight, as checked again below.
    std::uint32_t unlink = device_->unlink(seq);
    ASSERT_NE(unlink, 0u);
    usbip::Header cmd = peer_.next();
    EXPECT_EQ(cmd.base.command, usbip::CMD_UNLINK);
    EXPECT_EQ(cmd.base.seqnum, unlink);
    EXPECT_EQ(cmd.base.devid, 4u);
    EXPECT_EQ(cmd.base.direction, 0u);
    EXPECT_EQ(cmd.base.ep, 0u);
    EXPECT_EQ(cmd.cmdUnlink.seqnum, seq);
    // The reply is matched by the unlink's own number. Direction 1 and endpoint 1 differ from the
    // zeros in the command and are accepted, unlike in a submit reply.
    peer_.send(usbip::buildRetUnlink({0, unlink, 4, 1, 1}, usbip::kUnlinkedStatus));
    std::optional<StandInUrbResult> r = device_->await(seq, kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, StandInUrbResult::Outcome::Unlinked);
    // -104 is -ECONNRESET on Linux. The waiter on the request and the waiter on the unlink both
    // get it.
    EXPECT_EQ(r->status, -104);
    EXPECT_EQ(device_->awaitUnlinkReply(unlink, kWait), -104);
    EXPECT_EQ(device_->unlink(seq), 0u); // no longer in flight

    // An answer that comes after the unlink reply names a request the kernel
    // no longer has: the device is dropped.
    peer_.send(retSubmit(req, {0, 0, 0, 0, 0}));
    ASSERT_TRUE(device_->waitGone(kWait));
    EXPECT_NE(device_->dropReason().find("cannot find a urb of seqnum"), std::string::npos);
}

TEST_F(StandInReplies, AnswerBeforeTheUnlinkReplyIsTakenAndTheReplyNoted)
{
    std::uint32_t seq = device_->submit(StandInUrb::bulkIn(1, 64));
    usbip::Header req = peer_.next();
    std::uint32_t unlink = device_->unlink(seq);
    // Takes the unlink command off the socket; its number is already known from unlink().
    peer_.next();
    peer_.send(retSubmit(req, {0, 2, 0, 0, 0}, {1, 2}));
    // Status 0 says that there was nothing left to cancel. The request keeps the result of its own
    // answer, sent just before.
    peer_.send(usbip::buildRetUnlink({0, unlink, 4, 0, 0}, 0));
    EXPECT_EQ(device_->await(seq, kWait)->outcome, StandInUrbResult::Outcome::Completed);
    EXPECT_EQ(device_->awaitUnlinkReply(unlink, kWait), 0);
    // An unlink reply nobody asked for is only noted, as the kernel does.
    peer_.send(usbip::buildRetUnlink({0, 999, 4, 0, 0}, 0));
    // Replies are handled in the order of the stream, so once this probe is answered both earlier
    // unlink replies have been dealt with and the notes are complete.
    std::uint32_t probe = device_->submit(StandInUrb::bulkIn(1, 8));
    peer_.send(retSubmit(peer_.next(), {0, 0, 0, 0, 0}));
    ASSERT_TRUE(device_->await(probe, kWait));
    EXPECT_EQ(device_->notes(),
              (std::vector<std::string>{"the urb (seqnum " + std::to_string(seq) + ") was already given back",
                                        "cannot find the pending unlink 999"}));
    EXPECT_FALSE(device_->gone());
}

TEST_F(StandInReplies, PeerClosingEndsTheDeviceAndFreesThePort)
{
    std::uint32_t seq = device_->submit(StandInUrb::bulkIn(1, 8));
    peer_.next();
    // The stream ends between two replies, which is an ordinary close: state Closed and no drop
    // reason. Ending inside a reply gives Dropped, as in the ShortHeader case.
    peer_.endWrites();
    ASSERT_TRUE(device_->waitGone(kWait));
    EXPECT_EQ(device_->state(), KernelStandInDevice::State::Closed);
    EXPECT_TRUE(device_->dropReason().empty());
    EXPECT_EQ(device_->await(seq, kWait)->outcome, StandInUrbResult::Outcome::DeviceGone);
    EXPECT_EQ(kernel_.device(0), nullptr);
    // A device that is gone sends nothing more; 0 stands for no sequence number.
    EXPECT_EQ(device_->submit(StandInUrb::bulkIn(1, 8)), 0u);
}

// One reply that must cost the device its port: the request to submit, the answer the peer gives
// to it, and a piece of text expected in the drop reason.
struct BadReply {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    StandInUrb urb;
    std::function<void(Peer&, const usbip::Header&)> answer;
    const char* reason;
};

class StandInDrops : public StandInReplies, public ::testing::WithParamInterface<BadReply> {};

TEST_P(StandInDrops, ReplyTheKernelWouldNotTakeDropsTheDevice)
{
    const BadReply& c = GetParam();
    std::uint32_t seq = device_->submit(c.urb);
    usbip::Header req = peer_.next();
    c.answer(peer_, req);
    ASSERT_TRUE(device_->waitGone(kWait));
    EXPECT_EQ(device_->state(), KernelStandInDevice::State::Dropped);
    EXPECT_NE(device_->dropReason().find(c.reason), std::string::npos) << device_->dropReason();
    EXPECT_EQ(device_->await(seq, kWait)->outcome, StandInUrbResult::Outcome::DeviceGone);
    // Dropping also ends the connection. The only request was read above, so the next thing on the
    // socket is the end.
    EXPECT_TRUE(peer_.seesEnd());
    EXPECT_EQ(kernel_.device(0), nullptr);
    EXPECT_EQ(statusLine(kernel_, 0, 1), "hs  0000 004 000 00000000 000000 0-0");
}

std::vector<usbip::IsoPacketDescriptor> packets(std::initializer_list<usbip::IsoPacketDescriptor> l)
{
    return l;
}

INSTANTIATE_TEST_SUITE_P(Kernel, StandInDrops,
                         ::testing::
                             Values(BadReply{"UnknownSequenceNumber", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 usbip::Header other = r;
                                                 other.base.seqnum += 100;
                                                 // Nothing was submitted under this number, so there
                                                 // is no request to match the reply with.
                                                 p.send(retSubmit(other, {0, 0, 0, 0, 0}));
                                             },
                                             "cannot find a urb of seqnum"},
                                    BadReply{"InReplyLongerThanTheBuffer", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 p.send(retSubmit(r, {0, 9, 0, 0, 0}, Bytes(9, 1)));
                                             },
                                             "reports 9 bytes for a buffer of 8"},
                                    BadReply{"OutReplyLongerThanTheBuffer", StandInUrb::bulkOut(2, Bytes(4, 1)),
                                             [](Peer& p, const usbip::Header& r) {
                                                 // No data is sent, since OUT replies have none; the
                                                 // reported length alone is checked against the
                                                 // buffer.
                                                 p.send(retSubmit(r, {0, 5, 0, 0, 0}));
                                             },
                                             "reports 5 bytes for a buffer of 4"},
                                    BadReply{"WrongDirection", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 usbip::Header other = r;
                                                 other.base.direction = usbip::DIR_OUT;
                                                 p.send(retSubmit(other, {0, 0, 0, 0, 0}));
                                             },
                                             "has direction 0 endpoint 1"},
                                    BadReply{"WrongEndpoint", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 usbip::Header other = r;
                                                 other.base.ep = 2;
                                                 p.send(retSubmit(other, {0, 0, 0, 0, 0}));
                                             },
                                             "has direction 1 endpoint 2"},
                                    BadReply{"PacketsOnANonIsochronousReply", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 // The count alone is wrong: no packet descriptors
                                                 // follow the header.
                                                 p.send(retSubmit(r, {0, 0, 0, 1, 0}));
                                             },
                                             "has 1 packets, the request had 0"},
                                    BadReply{"FewerPacketsThanAsked", StandInUrb::isoIn(4, {8, 8, 8}),
                                             [](Peer& p, const usbip::Header& r) {
                                                 p.send(retSubmit(r, {0, 0, 0, 2, 0}, {},
                                                                  packets({{0, 8, 0, 0}, {8, 8, 0, 0}})));
                                             },
                                             "has 2 packets, the request had 3"},
                                    BadReply{"PacketLengthsDoNotAddUp", StandInUrb::isoIn(4, {8, 8}),
                                             [](Peer& p, const usbip::Header& r) {
                                                 // The packets add up to 4 + 0 = 4 while the reply
                                                 // claims 8, although 8 bytes do follow and fit the
                                                 // 16-byte buffer.
                                                 p.send(retSubmit(r, {0, 8, 0, 2, 0}, Bytes(8, 1),
                                                                  packets({{0, 8, 4, 0}, {8, 8, 0, 0}})));
                                             },
                                             "total length of iso packets 4 not equal to actual length of buffer 8"},
                                    BadReply{"NegativeResultWithPacketLengths", StandInUrb::isoIn(4, {8, 8}),
                                             [](Peer& p, const usbip::Header& r) {
                                                 // The sum is checked even when the status is an
                                                 // error: 4 + 0 against an actual length of 0.
                                                 p.send(retSubmit(r, {-18, 0, 0, 2, 0}, {},
                                                                  packets({{0, 8, 4, 0}, {8, 8, 0, 0}})));
                                             },
                                             "total length of iso packets 4 not equal to actual length of buffer 0"},
                                    BadReply{"PacketMoved", StandInUrb::isoIn(4, {8, 8}),
                                             [](Peer& p, const usbip::Header& r) {
                                                 // All lengths are zero, so the sum agrees and only
                                                 // the offset of the second packet, 4 instead of 8,
                                                 // is left to object to.
                                                 p.send(retSubmit(r, {0, 0, 0, 2, 0}, {},
                                                                  packets({{0, 8, 0, 0}, {4, 8, 0, 0}})));
                                             },
                                             "packet at 4/8, the request had 8/8"},
                                    BadReply{"PacketOverfull", StandInUrb::isoIn(4, {8, 8}),
                                             [](Peer& p, const usbip::Header& r) {
                                                 // The sum agrees, 9 + 0 = 9, and 9 bytes fit the
                                                 // whole buffer of 16, so only the limit of the
                                                 // single packet is broken.
                                                 p.send(retSubmit(r, {0, 9, 0, 2, 0}, Bytes(9, 1),
                                                                  packets({{0, 8, 9, 0}, {8, 8, 0, 0}})));
                                             },
                                             "packet of 8 bytes holds 9"},
                                    BadReply{"UnknownCommand", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 // Sends the request straight back. A submit command,
                                                 // number 1, is valid on the wire but only in the
                                                 // other direction.
                                                 p.send(usbip::buildCmdSubmit(r.base, r.cmdSubmit, {}, {}));
                                             },
                                             "unknown pdu 1"},
                                    BadReply{"ShortHeader", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 Bytes b = retSubmit(r, {0, 0, 0, 0, 0});
                                                 p.send(Bytes(b.begin(), b.begin() + 20));
                                                 p.endWrites();
                                             },
                                             "received pdu size is 20, should be 48"},
                                    BadReply{"ShortInData", StandInUrb::bulkIn(1, 8),
                                             [](Peer& p, const usbip::Header& r) {
                                                 Bytes b = retSubmit(r, {0, 8, 0, 0, 0}, Bytes(8, 1));
                                                 // The header of 48 bytes is whole and promises 8
                                                 // bytes of data; cutting 5 off the end leaves 3.
                                                 p.send(Bytes(b.begin(), b.end() - 5));
                                                 p.endWrites();
                                             },
                                             "3 of 8 in data bytes received"}),
                         [](const ::testing::TestParamInfo<BadReply>& info) { return info.param.name; });

TEST(KernelStandInRecords, ReleaseSnoopAndDriverState)
{
    KernelStandIn k(manual());
    std::string release;
    int error = -1;
    ASSERT_TRUE(k.kernelRelease(release, error));
    EXPECT_EQ(release, "6.1.0");
    // Replaces the release by an error, which comes back through the second argument while the
    // call returns false.
    k.setReleaseFailure(EFAULT);
    EXPECT_FALSE(k.kernelRelease(release, error));
    EXPECT_EQ(error, EFAULT);

    EXPECT_TRUE(k.setUsbfsSnoop(true, "tag1", error));
    k.setSnoopFailure(EIO);
    EXPECT_FALSE(k.setUsbfsSnoop(false, "tag2", error));
    EXPECT_EQ(error, EIO);
    std::vector<KernelStandIn::SnoopSwitch> s = k.snoopSwitches();
    // The switch that failed is recorded too, so callers can be checked for what they tried as
    // well as for what worked.
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].enabled);
    // The session tag and the on state both appear in the log text, and the same state is written
    // to the parameter as Y.
    EXPECT_EQ(s[0].command, "logger 'bcui debug on tag1, 1';echo \"Y\" > /sys/module/usbcore/parameters/usbfs_snoop");
    EXPECT_EQ(s[1].sessionTag, "tag2");

    EXPECT_TRUE(k.controllerAccessible(VhciLayout::Multiple));
    EXPECT_FALSE(k.controllerAccessible(VhciLayout::Single));
    // Without the driver neither the controller nor its status files are there, so the read below
    // fails with ENOENT even for the right layout.
    k.setDriverPresent(false);
    EXPECT_FALSE(k.controllerAccessible(VhciLayout::Multiple));
    std::string text;
    EXPECT_EQ(k.readStatus(VhciLayout::Multiple, 0, text).error, ENOENT);
}

} // namespace
