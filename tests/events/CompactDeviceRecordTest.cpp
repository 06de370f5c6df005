// The server table's compact form of a device record gives back every field
// as it was, whatever the texts hold, and the table hands out copies that
// changes reach only through put.

#include <gtest/gtest.h>
#include <string>

#include "events/CompactDeviceRecord.h"
#include "events/DeviceRecords.h"

namespace {

// Every field set, and set apart from its neighbours.
DeviceEvent fullRecord()
{
    DeviceEvent d;
    d.vendor = wxString::FromUTF8("Vendör GmbH");
    d.product = "Scanner";
    d.idVendor = 0x0403;
    d.idProduct = 0x6001;
    d.address = 0xFFFFFFF0u;
    d.connectionId = 65535;
    d.state = 3;
    d.serverSerial = "SER-1";
    d.serverName = wxString::FromUTF8("Büro");
    d.serverInterfaceName = "eth0";
    d.deviceSerial = wxString(std::string(128, 'S'));
    for (std::size_t i = 0; i < 16; ++i) {
        d.connectionUUID[i] = static_cast<std::uint8_t>(i + 1);
        d.boundConnectionUUID[i] = static_cast<std::uint8_t>(0x20 + i);
        d.boundConnectionIp6[i] = static_cast<std::uint8_t>(0x40 + i);
        d.parentHubContainerID[i] = static_cast<std::uint8_t>(0x60 + i);
        d.containerID[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    d.boundConnectionIp = {192, 0, 2, 7};
    d.boundClientHostname = wxString::FromUTF8("\xe6\x9c\xba"); // one CJK character
    d.nickname = wxString("a\0b", 3);                           // a zero inside the text
    d.clientId = "";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 8;
    d.firstInterfaceSubClass = 6;
    d.firstInterfaceProtocol = 0x50;
    d.hideClientInfo = true;
    d.badSerial = true;
    d.parentHubPort = 4;
    d.parentHubAddress = 0x12345678u;
    d.parentHubContainerIDPrefix = 9;
    d.containerIDPrefix = 10;
    d.numPorts = 7;
    d.boundTime = "2027-01-03 22:00";
    return d;
}

void expectSame(const DeviceEvent& a, const DeviceEvent& b)
{
    EXPECT_EQ(a.vendor, b.vendor);
    EXPECT_EQ(a.product, b.product);
    EXPECT_EQ(a.idVendor, b.idVendor);
    EXPECT_EQ(a.idProduct, b.idProduct);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.connectionId, b.connectionId);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.serverSerial, b.serverSerial);
    EXPECT_EQ(a.serverName, b.serverName);
    EXPECT_EQ(a.serverInterfaceName, b.serverInterfaceName);
    EXPECT_EQ(a.deviceSerial, b.deviceSerial);
    EXPECT_EQ(a.connectionUUID, b.connectionUUID);
    EXPECT_EQ(a.boundConnectionUUID, b.boundConnectionUUID);
    EXPECT_EQ(a.boundConnectionIp, b.boundConnectionIp);
    EXPECT_EQ(a.boundConnectionIp6, b.boundConnectionIp6);
    EXPECT_EQ(a.boundClientHostname, b.boundClientHostname);
    EXPECT_EQ(a.nickname, b.nickname);
    EXPECT_EQ(a.clientId, b.clientId);
    EXPECT_EQ(a.numConfigurations, b.numConfigurations);
    EXPECT_EQ(a.numInterfacesInFirstConfiguration, b.numInterfacesInFirstConfiguration);
    EXPECT_EQ(a.firstInterfaceClass, b.firstInterfaceClass);
    EXPECT_EQ(a.firstInterfaceSubClass, b.firstInterfaceSubClass);
    EXPECT_EQ(a.firstInterfaceProtocol, b.firstInterfaceProtocol);
    EXPECT_EQ(a.hideClientInfo, b.hideClientInfo);
    EXPECT_EQ(a.badSerial, b.badSerial);
    EXPECT_EQ(a.parentHubPort, b.parentHubPort);
    EXPECT_EQ(a.parentHubAddress, b.parentHubAddress);
    EXPECT_EQ(a.parentHubContainerID, b.parentHubContainerID);
    EXPECT_EQ(a.parentHubContainerIDPrefix, b.parentHubContainerIDPrefix);
    EXPECT_EQ(a.containerID, b.containerID);
    EXPECT_EQ(a.containerIDPrefix, b.containerIDPrefix);
    EXPECT_EQ(a.numPorts, b.numPorts);
    EXPECT_EQ(a.boundTime, b.boundTime);
}

TEST(CompactDeviceRecord, GivesBackEveryFieldAsItWas)
{
    const DeviceEvent full = fullRecord();
    ASSERT_EQ(full.nickname.length(), 3u);
    {
        SCOPED_TRACE("every field set");
        expectSame(CompactDeviceRecord(full).expand(), full);
    }
    {
        SCOPED_TRACE("a default record");
        expectSame(CompactDeviceRecord(DeviceEvent()).expand(), DeviceEvent());
    }
}

TEST(CompactDeviceRecord, TableHandsOutCopiesNewestFirst)
{
    DeviceRecords records;
    DeviceEvent a = fullRecord();
    a.address = 1;
    DeviceEvent b = fullRecord();
    b.address = 2;
    b.product = "B";
    ASSERT_TRUE(records.put(a));
    ASSERT_TRUE(records.put(b));
    std::vector<std::uint32_t> order;
    for (const DeviceEvent& d : records)
        order.push_back(d.address);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 1}));

    std::optional<DeviceEvent> found = records.find(2);
    ASSERT_TRUE(found);
    expectSame(*found, b);
    found->product = "changed on the copy";
    EXPECT_EQ(records.find(2)->product, "B");
    b.product = "changed by put";
    ASSERT_TRUE(records.put(b));
    EXPECT_EQ(records.find(2)->product, "changed by put");
    EXPECT_EQ(records.size(), 2u);
    EXPECT_FALSE(records.find(3));
}

} // namespace
