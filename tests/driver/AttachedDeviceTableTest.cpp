// Endpoint kinds found in a bind acknowledgement's descriptor block: the
// configuration in use, the endpoint inside it, the walk's bounds on short,
// zero-length and oversize descriptors, and the cache across a change of
// configuration.

#include "driver/AttachedDeviceTable.h"
#include "base/ByteWriter.h"
#include "support/SimulatedUsbDevice.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A device descriptor, then configurations of (value, endpoints {address, attributes}).
Bytes block(const std::vector<std::pair<std::uint8_t, std::vector<std::pair<std::uint8_t, std::uint8_t>>>>& configs)
{
    ByteWriter w;
    w.u8(18).u8(1).zeros(16);
    for (const auto& [value, endpoints] : configs) {
        ByteWriter c;
        c.u8(9).u8(2).u16le(0).u8(1).u8(value).u8(0).u8(0x80).u8(50);
        c.u8(9).u8(4).u8(0).u8(0).u8(static_cast<std::uint8_t>(endpoints.size())).u8(0xff).u8(0).u8(0).u8(0);
        for (const auto& [address, attributes] : endpoints)
            c.u8(7).u8(5).u8(address).u8(attributes).u16le(64).u8(0);
        Bytes bytes = c.take();
        bytes[2] = static_cast<std::uint8_t>(bytes.size());
        bytes[3] = static_cast<std::uint8_t>(bytes.size() >> 8);
        w.bytes(bytes.data(), bytes.size());
    }
    return w.take();
}

int find(const Bytes& b, std::uint32_t configuration, std::uint8_t endpoint)
{
    Bytes full(AttachedDevice::kDescriptorBlockSize, 0);
    std::copy(b.begin(), b.begin() + std::min(b.size(), full.size()), full.begin());
    return AttachedDeviceTable::findPipeType(full, configuration, endpoint);
}

TEST(AttachedDeviceTableTest, EndpointKindsOfTheCurrentConfiguration)
{
    const Bytes b = block({{1, {{0x81, 2}, {0x02, 2}, {0x83, 3}, {0x84, 0x05}}}, {2, {{0x81, 3}, {0x02, 0}}}});
    EXPECT_EQ(find(b, 1, 0x81), AttachedDeviceTable::kPipeBulk);
    EXPECT_EQ(find(b, 1, 0x02), AttachedDeviceTable::kPipeBulk);
    EXPECT_EQ(find(b, 1, 0x83), AttachedDeviceTable::kPipeInterrupt);
    EXPECT_EQ(find(b, 1, 0x84), AttachedDeviceTable::kPipeIsochronous);
    EXPECT_EQ(find(b, 2, 0x81), AttachedDeviceTable::kPipeInterrupt);
    // Control attributes count as interrupt.
    EXPECT_EQ(find(b, 2, 0x02), AttachedDeviceTable::kPipeInterrupt);
    // The direction bit is part of the address.
    EXPECT_EQ(find(b, 1, 0x01), -1);
    EXPECT_EQ(find(b, 2, 0x84), -1);
    EXPECT_EQ(find(b, 3, 0x81), -1);
}

TEST(AttachedDeviceTableTest, TheSimulatedDevicesBlockIsWalked)
{
    SimulatedUsbDevice::Options o;
    o.secondConfiguration = true;
    SimulatedUsbDevice d(o);
    const Bytes b = d.descriptorBlock();
    EXPECT_EQ(find(b, 1, SimulatedUsbDevice::kBulkIn), AttachedDeviceTable::kPipeBulk);
    EXPECT_EQ(find(b, 1, SimulatedUsbDevice::kIsoOut), AttachedDeviceTable::kPipeIsochronous);
    EXPECT_EQ(find(b, 2, SimulatedUsbDevice::kBulkIn), AttachedDeviceTable::kPipeInterrupt);
}

TEST(AttachedDeviceTableTest, WalkStaysInsideItsBounds)
{
    Bytes b = block({{1, {{0x81, 2}}}});
    // A zero configuration length ends the walk.
    Bytes zeroTotal = b;
    zeroTotal[18 + 2] = 0;
    zeroTotal[18 + 3] = 0;
    EXPECT_EQ(find(zeroTotal, 1, 0x81), -1);
    // A zero descriptor length inside the configuration ends it too.
    Bytes zeroLength = b;
    zeroLength[18 + 9] = 0;
    EXPECT_EQ(find(zeroLength, 1, 0x81), -1);
    // An endpoint beyond the configuration's total length is not found.
    Bytes shortTotal = b;
    shortTotal[18 + 2] = 18;
    EXPECT_EQ(find(shortTotal, 1, 0x81), -1);
    // A total length past the block's end stops at the end of the block.
    Bytes huge(AttachedDevice::kDescriptorBlockSize, 0);
    huge[18] = 9;
    huge[18 + 2] = 0xff;
    huge[18 + 3] = 0xff;
    huge[18 + 5] = 1;
    huge[huge.size() - 3] = 7; // a descriptor that would run past the end
    huge[huge.size() - 2] = 5;
    huge[huge.size() - 1] = 0x81;
    EXPECT_EQ(AttachedDeviceTable::findPipeType(huge, 1, 0x81), -1);
    // Nothing at all.
    EXPECT_EQ(AttachedDeviceTable::findPipeType({}, 1, 0x81), -1);
}

TEST(AttachedDeviceTableTest, RecordCopiesAtMostTheBlockAndLooksUpThroughItsCache)
{
    AttachedDeviceTable t;
    const AttachedDeviceTable::Key key{7, 1};
    const Bytes b = block({{1, {{0x81, 2}}}, {2, {{0x81, 3}}}});
    Bytes oversize = b;
    oversize.resize(AttachedDevice::kDescriptorBlockSize + 100, 0xee);
    auto record = AttachedDeviceTable::make(3, oversize);
    EXPECT_EQ(record->descriptors.size(), AttachedDevice::kDescriptorBlockSize);
    EXPECT_EQ(record->configuration, 1u);
    t.insert(key, std::move(record));
    EXPECT_EQ(t.port(key), 3u);
    EXPECT_EQ(t.pipeType(key, 0x81), AttachedDeviceTable::kPipeBulk);
    EXPECT_EQ(t.pipeType({7, 2}, 0x81), -1); // same address, other connection
    EXPECT_TRUE(t.setConfiguration(key, 2));
    // Endpoint kinds of the old configuration do not carry over.
    EXPECT_EQ(t.pipeType(key, 0x81), AttachedDeviceTable::kPipeInterrupt);
    EXPECT_FALSE(t.setConfiguration({8, 1}, 2));
    EXPECT_TRUE(t.remove(key));
    EXPECT_EQ(t.pipeType(key, 0x81), -1);
}

} // namespace
