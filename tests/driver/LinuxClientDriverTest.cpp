// The Linux bridge against the kernel interface, without a server: start
// and its failures, the device sockets (a connected pair no other process
// can reach or block), attaching a device from a bind acknowledgement (free
// port by speed, the attach line, the refusals and failures), detaching it,
// the debug switch, and stops that must end however the kernel behaves.

#include "driver/LinuxClientDriver.h"
#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "events/QualifiedAddressPayload.h"
#include "events/SetDebugLevelPayload.h"
#include "support/ClientDriverCoreInternals.h"
#include "support/InspectableLinuxClientDriver.h"
#include "support/NetNamespace.h"
#include "support/RawUsbipKernel.h"
#include "support/SimulatedUsbDevice.h"
#include "support/TestBridgeHost.h"
#include "support/TestEventLoop.h"
#include "support/ThreadStartRefusal.h"
#include "support/UsbipMessages.h"
#include "support/Words.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
// Upper limit for waits on the kernel's side and not a delay: a wait ends as soon as its condition
// holds, so only a failing test takes this long.
constexpr auto kWait = 10s;
// Room the descriptor block takes in a bind answer that also carries a name. After the 4-byte
// number and the speed byte the name thus starts at offset 4 + 1 + 65553 = 65558.
constexpr std::size_t kDescriptorBlock = 65553;

MessagePtr fromBytes(std::uint8_t type, std::uint32_t address, const Bytes& payload, std::uint32_t requestId = 0)
{
    ProtocolMessage::Header h;
    h.type = type;
    h.address = address;
    h.requestId = requestId;
    h.payloadLength = static_cast<std::uint32_t>(payload.size());
    MessagePtr m = allocateMessage(h);
    if (!payload.empty())
        std::memcpy(m->payload().data(), payload.data(), payload.size());
    return m;
}

MessagePtr bindAck(std::uint32_t address, std::uint8_t speed, const Bytes& block = {}, const std::string& name = {})
{
    ByteWriter w;
    w.u32le(1).u8(speed).bytes(block.data(), block.size());
    if (!name.empty()) {
        w.zeros(kDescriptorBlock - block.size());
        w.cString(name);
    }
    return fromBytes(MSG_DEVICE_BIND_ACK, address, w.take());
}

MessagePtr unbindAck(std::uint32_t address)
{
    return fromBytes(MSG_DEVICE_UNBIND_ACK, address, {0, 0, 0, 0});
}

class LinuxClientDriverTest : public EventLoopTest {
protected:
    // Declaration order matters here: host and kernel must exist before the driver that is built
    // on them, and they are destroyed after it.
    explicit LinuxClientDriverTest(const std::string& release = "6.1.0")
        : kernel(kernelOptions(release)), driver(host, kernel, options())
    {
    }

    static KernelStandIn::Options kernelOptions(const std::string& release)
    {
        KernelStandIn::Options o;
        o.release = release;
        return o;
    }
    static LinuxClientDriver::Options options()
    {
        LinuxClientDriver::Options o;
        o.stopGrace = 300ms;
        return o;
    }

    void SetUp() override { ASSERT_TRUE(driver.start(nullptr)); }
    // Stopped while this test's log capture lives: the stop's lines must not
    // reach the next test's.
    void TearDown() override
    {
        driver.stop();
        TestEventLoop::pumpEvents();
        EventLoopTest::TearDown();
    }

    RawUsbipKernel::Attached attach(std::uint32_t address, std::uint8_t speed, std::uint16_t connectionId = 1)
    {
        const std::size_t n = kernel.attachLines().size();
        driver.driverTxPut(bindAck(address, speed, SimulatedUsbDevice().descriptorBlock()), connectionId);
        auto a = kernel.waitForAttach(attachedCount, kWait);
        EXPECT_TRUE(a);
        ++attachedCount;
        EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return kernel.attachLines().size() > n; }));
        // The bound-device entry is made once the attach call has returned.
        EXPECT_TRUE(TestEventLoop::pumpUntil([&] {
            for (const auto& [key, value] : ClientDriverCoreInternals::boundDevices(driver))
                if (key.address == address && key.connectionId == connectionId)
                    return driver.attachedPort(address, connectionId).has_value();
            return false;
        }));
        return a.value_or(RawUsbipKernel::Attached{});
    }

    TestBridgeHost host;
    RawUsbipKernel kernel;
    InspectableLinuxClientDriver driver;
    LogCapture log;
    // Number of successful attaches so far. A test that has a device attached without the helper
    // must raise it itself, or the next attach would be handed the earlier device. An attach the
    // kernel refuses is not counted.
    std::size_t attachedCount = 0;
};

// The same fixture on a 4.12 release, the last minor version below the 4.13 that SuperSpeed needs.
class OldKernelTest : public LinuxClientDriverTest {
protected:
    OldKernelTest() : LinuxClientDriverTest("4.12.14") {}
};

// The fixture's release "6.1.0" has to be split into 6 and 1. A start on a running bridge reports
// success and does not try to bind the name again.
TEST_F(LinuxClientDriverTest, StartReadsTheKernelVersion)
{
    EXPECT_TRUE(driver.isRunning());
    EXPECT_EQ(driver.kernelMajor(), 6);
    EXPECT_EQ(driver.kernelMinor(), 1);
    EXPECT_TRUE(driver.start(nullptr)); // already running
}

TEST(LinuxClientDriverStart, FailuresAreLoggedAndLeaveNothingRunning)
{
    TestEventLoop::ensureInitialized();
    LogCapture log;
    TestBridgeHost host;
    KernelStandIn kernel;
    kernel.setReleaseFailure(EPERM);
    InspectableLinuxClientDriver noRelease(host, kernel, LinuxClientDriver::Options{});
    EXPECT_FALSE(noRelease.start(nullptr));
    EXPECT_EQ(log.countContaining(wxString::Format("Error %d calling uname", EPERM), wxLOG_Error), 1u);

    kernel.setReleaseFailure(0);
    {
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active()) << "needs root";
        InspectableLinuxClientDriver noThread(host, kernel, LinuxClientDriver::Options{});
        EXPECT_FALSE(noThread.start(nullptr));
        EXPECT_FALSE(noThread.isRunning());
    }
    EXPECT_EQ(log.countContaining("cannot start its transmit thread", wxLOG_Error), 1u);

    // Bridges share no name: a second one starts beside the first.
    InspectableLinuxClientDriver first(host, kernel, LinuxClientDriver::Options{});
    ASSERT_TRUE(first.start(nullptr));
    InspectableLinuxClientDriver second(host, kernel, LinuxClientDriver::Options{});
    EXPECT_TRUE(second.start(nullptr));
    second.stop();
    first.stop();
    first.stop(); // a second stop finds nothing to do
}

// Binds the abstract name a listener of the bridge once had, in a network
// namespace of the test's own, as another user could before the client starts.
class SquattedNameTest : public LinuxClientDriverTest {
protected:
    void SetUp() override
    {
        if (!NetNamespace::available())
            GTEST_SKIP() << "needs a network namespace of its own";
        ASSERT_TRUE(ns.ok());
        NetNamespace::Enter inside(ns);
        squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const char name[] = "\0sbip_local";
        std::memcpy(a.sun_path, name, sizeof name - 1);
        ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof name - 1)),
                  0)
            << std::strerror(errno);
        ASSERT_EQ(::listen(squatter, 5), 0);
        ASSERT_TRUE(driver.start(nullptr));
    }
    void TearDown() override
    {
        if (squatter >= 0)
            ::close(squatter);
    }

    NetNamespace ns;
    int squatter = -1;
};

TEST_F(SquattedNameTest, DevicesAreAttachedOverAPairNoOtherProcessCanReach)
{
    const RawUsbipKernel::Attached a = attach(3, SimulatedUsbDevice::High);
    ASSERT_GE(a.fd, 0);
    // Neither end has a name another process could connect to or bind first.
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    ASSERT_EQ(::getpeername(a.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength), 0);
    EXPECT_EQ(peerLength, sizeof(sa_family_t));
    sockaddr_un own{};
    socklen_t ownLength = sizeof own;
    ASSERT_EQ(::getsockname(a.fd, reinterpret_cast<sockaddr*>(&own), &ownLength), 0);
    EXPECT_EQ(ownLength, sizeof(sa_family_t));
    ucred cred{};
    socklen_t credLength = sizeof cred;
    ASSERT_EQ(::getsockopt(a.fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLength), 0);
    EXPECT_EQ(cred.pid, ::getpid());
    // The bridge serves the device's socket.
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return driver.liveReceiveThreads() == 1; }));
    // Nothing reached the squatter.
    pollfd p{squatter, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    EXPECT_EQ(log.countContaining("error"), 0u);
}

TEST_F(LinuxClientDriverTest, AttachLineNamesPortSocketLocalAddressAndSpeed)
{
    struct Case {
        std::uint8_t wireSpeed;
        const char* port;
        const char* linuxSpeed;
    } cases[] = {{SimulatedUsbDevice::High, "0", "3"},
                 {SimulatedUsbDevice::Low, "1", "1"},
                 {SimulatedUsbDevice::Full, "2", "2"},
                 {SimulatedUsbDevice::Super, "8", "5"},
                 {7, "9", "5"}};
    std::uint32_t address = 20;
    for (const Case& c : cases) {
        const RawUsbipKernel::Attached a = attach(address, c.wireSpeed);
        const std::string line = kernel.attachLines().back();
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto w = splitWords(line);
        ASSERT_EQ(w.size(), 4u) << line;
        EXPECT_EQ(w[0], c.port) << line;
        EXPECT_EQ(w[2], std::to_string(4 + (address - 20))) << line;
        EXPECT_EQ(w[3], c.linuxSpeed) << line;
        EXPECT_EQ(a.devid, 4 + (address - 20));
        EXPECT_EQ(driver.attachedPort(address, 1), static_cast<std::uint32_t>(std::stoul(c.port)));
        ++address;
    }
    // The bound-device value is the port plus 1.
    bool found = false;
    for (const auto& [key, value] : ClientDriverCoreInternals::boundDevices(driver))
        if (key.address == 23)
            found = value == 9;
    EXPECT_TRUE(found);
    EXPECT_EQ(driver.boundDeviceCount(), 5);
}

// The unbind answer serves as a marker: it is queued behind the second bind answer, so once its
// detach is seen the bind answer has been dealt with and the count of attach lines is final.
TEST_F(LinuxClientDriverTest, ASecondBindAnswerForAnAttachedDeviceTakesNoSecondPort)
{
    attach(5, SimulatedUsbDevice::High);
    driver.driverTxPut(bindAck(5, SimulatedUsbDevice::High), 1);
    driver.driverTxPut(unbindAck(5), 1);
    ASSERT_TRUE(kernel.waitForDetach(1, kWait));
    EXPECT_EQ(kernel.attachLines().size(), 1u);
    EXPECT_EQ(kernel.detachLines(), (std::vector<std::string>{"0"}));
}

TEST_F(LinuxClientDriverTest, DetachWritesThePortAndEndsTheDevicesReceiveThread)
{
    const RawUsbipKernel::Attached a = attach(5, SimulatedUsbDevice::High);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return driver.liveReceiveThreads() == 1; }));
    driver.driverTxPut(unbindAck(5), 1);
    ASSERT_TRUE(kernel.waitForDetach(1, kWait));
    EXPECT_EQ(kernel.detachLines()[0], std::to_string(a.port));
    // The detach line is written before the entry is gone and the receive thread has ended, so
    // each of these is waited for on its own.
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return driver.boundDeviceCount() == 0; }));
    EXPECT_FALSE(driver.attachedPort(5, 1));
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return driver.liveReceiveThreads() == 0; }));

    // An unbind answer for a device without a record drops its bound entry and writes nothing.
    driver.addBoundDevice({77, 1}, 4);
    // Address 77 has a bound entry but was never attached. Its entry going away shows that the
    // answer was handled, and only then does an unchanged count of detach lines prove anything.
    driver.driverTxPut(unbindAck(77), 1);
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return driver.boundDeviceCount() == 0; }));
    EXPECT_EQ(kernel.detachLines().size(), 1u);
}

// The failure is logged twice, once with the step and its error number and once as a whole. Both
// the bound entry and the attach record go in spite of it, so the bridge makes no further attempt
// for this device.
TEST_F(LinuxClientDriverTest, FailedDetachIsLoggedAndTheRecordDroppedAnyway)
{
    attach(5, SimulatedUsbDevice::High);
    kernel.failDetach(VhciFileResult::failure(VhciFileStep::Open, EACCES));
    driver.driverTxPut(unbindAck(5), 1);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return driver.boundDeviceCount() == 0; }));
    TestEventLoop::pumpUntil([&] { return log.countContaining("Failed to detach device from vhci_hcd") > 0; });
    EXPECT_EQ(log.countContaining(wxString::Format("Open error %d when detaching device", EACCES), wxLOG_Error), 1u);
    EXPECT_EQ(log.countContaining("Failed to detach device from vhci_hcd", wxLOG_Error), 1u);
    EXPECT_EQ(driver.attachedDeviceCount(), 0u);
    // Its socket stays open on the kernel's side; the stop must end all the same.
    driver.stop();
    EXPECT_EQ(driver.liveReceiveThreads(), 0u);
}

// The server still considers the device in use when the local attach fails, so the bridge has to
// ask for its release. The event carries the server's address 9 and connection 4, not the local
// address.
TEST_F(LinuxClientDriverTest, FailedAttachReleasesTheDeviceOnTheServer)
{
    EventRecorder rec({EVENT_PERFORM_STOP_USING_DEVICE});
    // A failure in the transfer step appears in the log as a write error.
    kernel.failNextAttach(VhciFileResult::failure(VhciFileStep::Transfer, EINVAL));
    driver.driverTxPut(bindAck(9, SimulatedUsbDevice::High), 4);
    ASSERT_TRUE(rec.waitFor(EVENT_PERFORM_STOP_USING_DEVICE));
    QualifiedAddressPayload p;
    ASSERT_TRUE(rec.payload(0, p));
    EXPECT_EQ(p.address, 9u);
    EXPECT_EQ(p.connectionId, 4);
    EXPECT_EQ(log.countContaining(wxString::Format("Write error %d while attaching device", EINVAL), wxLOG_Error), 1u);
    EXPECT_EQ(log.countContaining("Error attaching remote device 9 to vhci_hcd virtual port 0", wxLOG_Error), 1u);
    EXPECT_EQ(driver.boundDeviceCount(), 0);
    EXPECT_EQ(driver.attachedDeviceCount(), 0u);
    // The port is still free for the next device.
    attach(10, SimulatedUsbDevice::High);
    EXPECT_EQ(splitWords(kernel.attachLines().back())[0], "0");
}

// The stop does its work before it returns, so everything is checked at once without pumping. The
// devices hold port 0 of the high-speed hub and port 8 of the SuperSpeed one.
TEST_F(LinuxClientDriverTest, StopDetachesEveryBoundDeviceBeforeItsThreadsEnd)
{
    attach(5, SimulatedUsbDevice::High);
    attach(6, SimulatedUsbDevice::Super);
    driver.stop();
    EXPECT_FALSE(driver.isRunning());
    auto lines = kernel.detachLines();
    // The order in which a stop detaches the devices is not fixed, so the lines are sorted before
    // they are compared.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "8"}));
    EXPECT_EQ(driver.boundDeviceCount(), 0);
    EXPECT_EQ(driver.liveReceiveThreads(), 0u);
}

// The state change the bridge is told of when a server connection has ended.
ConnectionEvent closedConnection(std::uint16_t connectionId)
{
    ConnectionEvent c;
    c.connectionId = connectionId;
    c.state = ConnectionEvent::STATE_CLOSED;
    return c;
}

// The connection closes while its bind answer is still in the driver-send
// queue: the device must not stay attached, and its local address goes to
// no other server's device while the kernel could still hold it.
TEST_F(LinuxClientDriverTest, AClosedConnectionsQueuedBindAnswerLeavesNothingAttached)
{
    driver.driverTxPut(bindAck(5, SimulatedUsbDevice::High, SimulatedUsbDevice().descriptorBlock()), 1);
    wxThreadEvent closed(wxEVT_THREAD, EVENT_CONNECTION_STATE);
    closed.SetPayload(closedConnection(1));
    driver.handleConnectionClosed(closed);
    ASSERT_TRUE(kernel.waitForDetach(1, kWait));
    // The bound entry goes after the detach line: wait for the whole state.
    EXPECT_TRUE(
        TestEventLoop::pumpUntil([&] { return driver.attachedDeviceCount() == 0 && driver.boundDeviceCount() == 0; }));
    EXPECT_EQ(kernel.attachLines().size(), 1u);
    ++attachedCount;

    // The next device, of another server, gets a number no kernel device holds.
    const RawUsbipKernel::Attached next = attach(9, SimulatedUsbDevice::High, 2);
    EXPECT_EQ(next.devid, 4u) << "freed once its device was detached";

    // A detach that fails leaves the number taken for good.
    kernel.failDetach(VhciFileResult::failure(VhciFileStep::Transfer, EIO));
    closed.SetPayload(closedConnection(2));
    driver.handleConnectionClosed(closed);
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return driver.attachedDeviceCount() == 0; }));
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return log.countContaining("Local address 4 stays taken") == 1; }));
    const RawUsbipKernel::Attached third = attach(3, SimulatedUsbDevice::High, 3);
    EXPECT_EQ(third.devid, 5u);
}

// A bind answer that comes while the bridge stops is never left attached.
TEST_F(LinuxClientDriverTest, StopLeavesNoDeviceAttachedWhateverWasQueued)
{
    attach(5, SimulatedUsbDevice::High);
    driver.driverTxPut(bindAck(6, SimulatedUsbDevice::High, SimulatedUsbDevice().descriptorBlock()), 1);
    driver.stop();
    EXPECT_EQ(driver.attachedDeviceCount(), 0u);
    // How many attaches take place depends on timing: the queued answer may be dropped, giving one
    // of each, or be carried out and undone, giving two of each. Only the balance is fixed.
    EXPECT_EQ(kernel.attachLines().size(), kernel.detachLines().size());
    EXPECT_EQ(driver.boundDeviceCount(), 0);
}

// A kernel that stops reading must not hold the stop: the transmit thread's
// blocked write ends when the device sockets are shut.
TEST_F(LinuxClientDriverTest, StopEndsWhileAReplyIsBlockedOnAKernelThatDoesNotRead)
{
    const RawUsbipKernel::Attached a = attach(5, SimulatedUsbDevice::High);
    // Eight replies of 1 MiB each, 8 MiB in all, are meant to be far more than the socket takes
    // while nobody reads.
    constexpr std::uint32_t kLength = 1024 * 1024;
    const Bytes data(kLength, 0x42);
    // The bridge needs an open request for each reply, so eight reads are submitted first,
    // numbered 1 to 8. The answers below carry the same numbers as request ids.
    for (std::uint32_t seq = 1; seq <= 8; ++seq) {
        usbip::CmdSubmit body;
        body.transferBufferLength = kLength;
        body.transferFlags = usbip::URB_DIR_IN;
        ASSERT_TRUE(RawUsbipKernel::sendAll(
            a.fd, usbip::buildCmdSubmit({usbip::CMD_SUBMIT, seq, a.devid, usbip::DIR_IN, 1}, body, {}, {})));
    }
    // All eight must be on record before an answer is queued, because an answer is matched to its
    // request.
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return driver.pendingRequestCount() == 8; }));
    ByteWriter w;
    // The answer begins with the number of bytes transferred, followed by the data.
    w.u32le(kLength).bytes(data.data(), data.size());
    const Bytes answer = w.take();
    for (std::uint32_t seq = 1; seq <= 8; ++seq)
        driver.driverTxPut(fromBytes(MSG_BULK_INT_TRANSFER_ACK, 5, answer, seq), 1);
    // The kernel's side reads nothing; the socket fills and the replies block.
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return driver.pendingRequestCount() < 8; }));
    driver.stop();
    EXPECT_FALSE(driver.isRunning());
    EXPECT_EQ(driver.liveReceiveThreads(), 0u);
    TestEventLoop::pumpEvents();
    // The one line shows that the stop did meet a blocked transmit thread; without it the test
    // could pass on a stop that had nothing to wait for.
    EXPECT_EQ(log.countContaining("transmit thread did not end"), 1u);
}

// Three events are queued but only two switches arrive, because the one with a plain string as
// payload is dropped. Each command carries the session tag followed by 1 for on or 0 for off.
TEST_F(LinuxClientDriverTest, DebugSwitchMarksTheLogAndSwitchesSnooping)
{
    SetDebugLevelPayload on;
    on.enabled = true;
    on.sessionTag = "1700000000123456";
    queuePayload(EVENT_SET_DRIVER_DEBUG_LEVEL, on);
    SetDebugLevelPayload off = on;
    off.enabled = false;
    queuePayload(EVENT_SET_DRIVER_DEBUG_LEVEL, off);
    queueString(EVENT_SET_DRIVER_DEBUG_LEVEL, "no payload"); // ignored with a warning
    // Queued events are handled only while the loop is pumped, so the switches must not be read
    // before this.
    TestEventLoop::pumpEvents();
    const auto switches = kernel.inner().snoopSwitches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_TRUE(switches[0].enabled);
    EXPECT_EQ(switches[0].sessionTag, "1700000000123456");
    EXPECT_NE(switches[0].command.find("bcui debug on 1700000000123456, 1"), std::string::npos);
    EXPECT_NE(switches[0].command.find("echo \"Y\" > /sys/module/usbcore/parameters/usbfs_snoop"), std::string::npos);
    EXPECT_FALSE(switches[1].enabled);
    EXPECT_NE(switches[1].command.find("bcui debug off 1700000000123456, 0"), std::string::npos);

    kernel.inner().setSnoopFailure(ENOENT);
    // This error is looked for on standard error and not in the captured log. Capturing has to
    // begin before the pump that handles the event.
    testing::internal::CaptureStderr();
    queuePayload(EVENT_SET_DRIVER_DEBUG_LEVEL, on);
    TestEventLoop::pumpEvents();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find(
            wxString::Format("Error %d setting driver debug level, %s", ENOENT, std::strerror(ENOENT)).ToStdString()),
        std::string::npos)
        << err;
}

// The refusal releases the device on the server first and shows the message box second; the test
// waits for the later event and then checks the order of both. The device name in the texts is the
// one bindAck puts behind the padded descriptor block.
TEST_F(OldKernelTest, SuperSpeedDeviceIsRefusedOnKernelsBefore413)
{
    EventRecorder rec({EVENT_PERFORM_STOP_USING_DEVICE, EVENT_DISPLAY_SINGLE_MESSAGE_BOX});
    driver.driverTxPut(bindAck(9, SimulatedUsbDevice::Super, SimulatedUsbDevice().descriptorBlock(), "Fast Disk"), 2);
    ASSERT_TRUE(rec.waitFor(EVENT_DISPLAY_SINGLE_MESSAGE_BOX));
    ASSERT_EQ(rec.ids(), (std::vector<int>{EVENT_PERFORM_STOP_USING_DEVICE, EVENT_DISPLAY_SINGLE_MESSAGE_BOX}));
    QualifiedAddressPayload p;
    ASSERT_TRUE(rec.payload(0, p));
    EXPECT_EQ(p.address, 9u);
    EXPECT_EQ(p.connectionId, 2);
    MessageBoxEvent box;
    ASSERT_TRUE(rec.payload(1, box));
    EXPECT_EQ(box.style, 0x104);
    EXPECT_EQ(box.message, "\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port before "
                           "using.\nOR use Linux kernel 4.13 or later");
    EXPECT_EQ(log.countContaining("\"Fast Disk\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR "
                                  "use Linux kernel 4.13 or later",
                                  wxLOG_Message),
              1u);
    EXPECT_TRUE(kernel.attachLines().empty());

    // A speed beyond SuperSpeed is not refused: it is attached as SuperSpeed.
    attach(10, 4);
    EXPECT_EQ(splitWords(kernel.attachLines().back())[3], "5");
}

// One hub port of each speed per controller, and devices that never
// enumerate: a port stays taken until its device is detached.
class LinuxClientDriverPorts : public EventLoopTest {
protected:
    explicit LinuxClientDriverPorts(unsigned controllers = 1)
        : kernel(onePortKernel(controllers)), driver(host, kernel, LinuxClientDriver::Options{})
    {
    }

    static KernelStandIn::Options onePortKernel(unsigned controllers)
    {
        KernelStandIn::Options o;
        o.portsPerHub = 1;
        o.controllers = controllers;
        o.device.enumerate = false;
        return o;
    }

    // A fatal failure in SetUp keeps the test body from running, so each test may count on a
    // started bridge.
    void SetUp() override { ASSERT_TRUE(driver.start(nullptr)); }

    LogCapture log;
    EventRecorder rec{EVENT_PERFORM_STOP_USING_DEVICE};
    KernelStandIn kernel;
    TestBridgeHost host;
    InspectableLinuxClientDriver driver;
};

class LinuxClientDriverPortsAcrossControllers : public LinuxClientDriverPorts {
protected:
    LinuxClientDriverPortsAcrossControllers() : LinuxClientDriverPorts(3) {}
};

// A device retried while every port stays taken: released each time, the
// application told each time (before the release), the full controller
// logged once; a detach tells of the port it gives back.
TEST_F(LinuxClientDriverPorts, ADeviceWaitingForAPortIsLoggedOnceAndTheFreedPortIsTold)
{
    driver.driverTxPut(bindAck(1, SimulatedUsbDevice::High), 1);
    for (int attempt = 0; attempt < 3; ++attempt)
        driver.driverTxPut(bindAck(3, SimulatedUsbDevice::High), 1);
    ASSERT_TRUE(rec.waitFor(EVENT_PERFORM_STOP_USING_DEVICE, 3));
    EXPECT_EQ(host.portWaits.load(), 3);
    EXPECT_EQ(host.lastWaitingAddress.load(), 3u);
    EXPECT_EQ(log.countContaining("There are no more free vhci_hcd ports, this device cant be attached!", wxLOG_Error),
              1u);
    EXPECT_EQ(host.portsFreed.load(), 0);

    driver.driverTxPut(unbindAck(1), 1);
    ASSERT_TRUE(kernel.waitForDetachLines(1, kWait));
    driver.stop(); // joins the transmit thread: what it told is all there
    EXPECT_EQ(host.portsFreed.load(), 1);
    EXPECT_EQ(rec.count(EVENT_PERFORM_STOP_USING_DEVICE), 3u);
    EXPECT_EQ(host.portWaits.load(), 3);
}

TEST_F(LinuxClientDriverPorts, NoFreePortReleasesTheDevice)
{
    driver.driverTxPut(bindAck(1, SimulatedUsbDevice::High), 1);
    driver.driverTxPut(bindAck(2, SimulatedUsbDevice::Super), 1);
    driver.driverTxPut(bindAck(3, SimulatedUsbDevice::High), 1);
    ASSERT_TRUE(rec.waitFor(EVENT_PERFORM_STOP_USING_DEVICE));
    QualifiedAddressPayload p;
    ASSERT_TRUE(rec.payload(0, p));
    EXPECT_EQ(p.address, 3u);
    EXPECT_EQ(log.countContaining("There are no more free vhci_hcd ports, this device cant be attached!", wxLOG_Error),
              1u);
    // The high-speed device took the hs port, the SuperSpeed one the ss port.
    ASSERT_TRUE(kernel.device(0));
    ASSERT_TRUE(kernel.device(1));
    EXPECT_EQ(kernel.device(0)->speed(), 3u);
    EXPECT_EQ(kernel.device(1)->speed(), 5u);
    driver.stop();
    EXPECT_TRUE(kernel.waitForDetachLines(2, kWait));
}

TEST_F(LinuxClientDriverPortsAcrossControllers, LaterControllersAreSearchedInTurn)
{
    for (std::uint32_t address = 1; address <= 3; ++address)
        driver.driverTxPut(bindAck(address, SimulatedUsbDevice::High), 1);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return driver.boundDeviceCount() == 3; }));
    // Ports count across controllers: hs and ss of the first, then of the next.
    EXPECT_EQ(driver.attachedPort(1, 1), 0u);
    EXPECT_EQ(driver.attachedPort(2, 1), 2u);
    EXPECT_EQ(driver.attachedPort(3, 1), 4u);
    driver.stop();
}

} // namespace
