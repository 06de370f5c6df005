// The bridge's stop against a bind answer whose attach is still under way on
// the transmit thread when the stop queues its detaches: a kernel stand-in
// holds that attach until the stop has begun, so the order is certain.

#include "base/ByteWriter.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "support/HoldPoint.h"
#include "support/InspectableLinuxClientDriver.h"
#include "support/RawUsbipKernel.h"
#include "support/SimulatedUsbDevice.h"
#include "support/TestBridgeHost.h"
#include "support/TestEventLoop.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

MessagePtr bindAck(std::uint32_t address)
{
    const std::vector<std::uint8_t> block = SimulatedUsbDevice().descriptorBlock();
    ByteWriter w;
    w.u32le(1).u8(SimulatedUsbDevice::High).bytes(block.data(), block.size());
    const std::vector<std::uint8_t> payload = w.take();
    ProtocolMessage::Header h;
    h.type = MSG_DEVICE_BIND_ACK;
    h.address = address;
    h.payloadLength = static_cast<std::uint32_t>(payload.size());
    MessagePtr m = allocateMessage(h);
    std::memcpy(m->payload().data(), payload.data(), payload.size());
    return m;
}

// Holds the next attach write inside the kernel until released.
class HeldAttachKernel : public RawUsbipKernel {
public:
    VhciFileResult writeAttach(VhciLayout layout, std::string_view line) override
    {
        hold.pass();
        return RawUsbipKernel::writeAttach(layout, line);
    }

    HoldPoint hold;
};

class BridgeStopRaceTest : public EventLoopTest {
protected:
    BridgeStopRaceTest() : driver(host, kernel, options()) {}

    static LinuxClientDriver::Options options()
    {
        LinuxClientDriver::Options o;
        o.stopGrace = 10s; // the transmit thread ends on its own here
        return o;
    }

    TestBridgeHost host;
    HeldAttachKernel kernel;
    InspectableLinuxClientDriver driver;
    LogCapture log;
};

TEST_F(BridgeStopRaceTest, AnAttachThatEndsAfterTheStopQueuedItsDetachesIsDetachedToo)
{
    ASSERT_TRUE(driver.start(nullptr));
    driver.driverTxPut(bindAck(5), 1);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return driver.boundDeviceCount() == 1; }));

    kernel.hold.arm();
    driver.driverTxPut(bindAck(6), 1);
    ASSERT_TRUE(kernel.hold.waitUntilHeld());
    // Device 6 is past the bridge's running check but not yet bound: the
    // attach goes on once the stop has queued the unbind of device 5.
    std::thread releaser([&] {
        while (driver.isRunning() || driver.boundDeviceCount() != 0)
            std::this_thread::yield();
        kernel.hold.release();
    });
    driver.stop();
    releaser.join();

    EXPECT_EQ(kernel.attachLines().size(), 2u);
    EXPECT_EQ(kernel.detachLines().size(), 2u);
    EXPECT_EQ(driver.attachedDeviceCount(), 0u);
    EXPECT_EQ(driver.boundDeviceCount(), 0);
}

} // namespace
