// The USB data path end to end, in one process over real sockets: a fake
// server on loopback serves a simulated device behind the wire protocol,
// the client's connection, protocol handler and Linux bridge carry its
// traffic, and the kernel stand-in plays vhci_hcd (free ports, attach line,
// enumeration, strict reply checks).

#include "support/BridgeRig.h"
#include "support/TestEventLoop.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kWait = 10s;

Bytes pattern(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::mt19937 g(seed);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(g());
    return b;
}

class UsbBridgeE2ETest : public EventLoopTest {
protected:
    void SetUp() override { ASSERT_TRUE(rig.start()) << rig.lastError(); }

    BridgeRig rig;
};

TEST_F(UsbBridgeE2ETest, UsedDeviceIsAttachedEnumeratedAndLoopsBulkData)
{
    auto d = rig.useDevice();
    ASSERT_TRUE(d) << rig.lastError();
    for (std::size_t n : {std::size_t(1), std::size_t(512), std::size_t(65536), std::size_t(1024 * 1024)}) {
        const Bytes data = pattern(n, static_cast<std::uint32_t>(n));
        auto out = d->transfer(StandInUrb::bulkOut(0x02, data), kWait);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->status, 0);
        EXPECT_EQ(out->actualLength, n);
        auto in = d->transfer(StandInUrb::bulkIn(0x81, static_cast<std::uint32_t>(n)), kWait);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->status, 0);
        EXPECT_EQ(in->data, data) << n;
    }
    EXPECT_FALSE(d->gone()) << d->dropReason();
}

} // namespace
