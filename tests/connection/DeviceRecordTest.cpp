// Device records: every length band of MSG_DEVICE_EVENT gives exactly the
// fields it carries, the state bits, texts cut at their fields, the fields
// that always come from the receiving connection, a record shorter than its
// fixed part dropped with a log line, and the mass-storage set that the
// records feed.

#include <string>

#include "ProtocolHandlerHarness.h"
#include "events/DeviceEvent.h"
#include "events/EventIds.h"
#include "support/FakeLayouts.h"

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// Each test builds a FakeDevice, encodes it to the wire layout, sends it through the handler and
// reads back the DeviceEvent that was posted. The handler made in SetUp is handler(0), whose
// connection has id 1; the tests change one property of the device at a time and compare the
// resulting event.
class DeviceRecordTest : public ProtocolHandlerFixture {
protected:
    void SetUp() override { makeHandler(); }

    // A device with every field set to something recognisable.
    static FakeDevice fullDevice()
    {
        FakeDevice d;
        d.idVendor = 0x0781;
        d.idProduct = 0x5567;
        d.vendor = "SanDisk";
        d.product = "Cruzer Blade";
        d.address = 0x00020003;
        d.deviceState = 3;
        // Differs from the UUID of the fixture's link, so a record built from this device counts
        // as in use by somebody else until a test overwrites the field.
        d.boundConnectionUUID = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        d.boundConnectionIp = {10, 0, 0, 7};
        d.nickname = "stick";
        d.numConfigurations = 1;
        d.numInterfacesInFirstConfiguration = 2;
        // Together with numConfigurations 1 this is what puts the device into the mass-storage
        // set; changing either one keeps it out.
        d.firstInterfaceClass = 8;
        d.firstInterfaceSubClass = 6;
        d.firstInterfaceProtocol = 0x50;
        d.clientId = "client-7";
        d.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
        d.deviceSerial = "4C530001";
        d.boundClientHostname = "desk-7";
        d.hideClientInfo = true;
        d.parentHubPort = 4;
        d.parentHubAddress = 0x00020001;
        d.parentHubContainerID = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        d.parentHubContainerIDPrefix = 0x11;
        d.containerID = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
        d.containerIDPrefix = 0x22;
        d.numPorts = 7;
        d.boundTime = "2024-05-01 10:00";
        return d;
    }

    // Drains before returning, so the posted event can be read straight away with lastRecord().
    void deliverBytes(const std::vector<std::uint8_t>& payload, std::uint32_t headerAddress = 0)
    {
        deliver(kFakeDeviceEvent, headerAddress, payload);
        drain();
    }

    // Returns the newest event, so a test can send several records and check each in turn. At
    // least one record must have been accepted first: with a count of 0 the subtraction leaves no
    // valid index.
    DeviceEvent lastRecord() { return payloadOf<DeviceEvent>(EVENT_DEVICE_STATE, eventCount(EVENT_DEVICE_STATE) - 1); }
};

} // namespace

TEST_F(DeviceRecordTest, EachLengthBandCarriesExactlyItsFields)
{
    struct Band {
        // One flag for each group of fields that appears at the same length. hub stands for the
        // parent hub fields, the container ID with its prefix and numPorts, which all arrive
        // together at 539 bytes.
        std::size_t length;
        bool clientId, ip6, serial, hostname, hide, hub, boundTime;
    };
    // The lengths come in pairs around each boundary: the last one without a field and the first
    // one with it. A field counts only when it is complete. The 16-byte IPv6 address starts at
    // offset 290, so 305 bytes are one short and 306 are enough; the serial then needs 128 more,
    // up to 434.
    const Band bands[] = {
        {226, false, false, false, false, false, false, false}, {289, false, false, false, false, false, false, false},
        {290, true, false, false, false, false, false, false},  {305, true, false, false, false, false, false, false},
        {306, true, true, false, false, false, false, false},   {433, true, true, false, false, false, false, false},
        {434, true, true, true, false, false, false, false},    {497, true, true, true, false, false, false, false},
        {498, true, true, true, true, false, false, false},     {499, true, true, true, true, true, false, false},
        {538, true, true, true, true, true, false, false},      {539, true, true, true, true, true, true, false},
        {570, true, true, true, true, true, true, false},       {571, true, true, true, true, true, true, true},
        {700, true, true, true, true, true, true, true}, // a newer server's longer record
    };
    const FakeDevice full = fullDevice();
    for (const Band& b : bands) {
        SCOPED_TRACE(b.length);
        // A fresh copy for each band leaves full untouched as the reference for the expected
        // values.
        FakeDevice d = full;
        d.payloadLength = b.length;
        deliverBytes(d.encode(), 0xdeadbeef);
        const DeviceEvent r = lastRecord();
        // The fixed part, always.
        EXPECT_EQ(r.idVendor, 0x0781);
        EXPECT_EQ(r.idProduct, 0x5567);
        EXPECT_EQ(r.vendor, "SanDisk");
        EXPECT_EQ(r.product, "Cruzer Blade");
        EXPECT_EQ(r.address, 0x00020003u) << "the address comes from the payload, not the header";
        EXPECT_EQ(r.state, 3);
        EXPECT_EQ(r.boundConnectionUUID, full.boundConnectionUUID);
        EXPECT_EQ(r.boundConnectionIp, full.boundConnectionIp);
        EXPECT_EQ(r.nickname, "stick");
        EXPECT_EQ(r.numConfigurations, 1);
        EXPECT_EQ(r.numInterfacesInFirstConfiguration, 2);
        EXPECT_EQ(r.firstInterfaceClass, 8);
        EXPECT_EQ(r.firstInterfaceSubClass, 6);
        EXPECT_EQ(r.firstInterfaceProtocol, 0x50);
        // Holds in the bands without a serial too: a missing serial is not reported as a bad one.
        EXPECT_FALSE(r.badSerial);
        // The optional fields, by band.
        EXPECT_EQ(r.clientId, b.clientId ? "client-7" : "");
        // An absent binary field reads as all zeros, just as absent texts are empty and absent
        // numbers 0.
        EXPECT_EQ(r.boundConnectionIp6, b.ip6 ? full.boundConnectionIp6 : Bytes16{});
        EXPECT_EQ(r.deviceSerial, b.serial ? "4C530001" : "");
        EXPECT_EQ(r.boundClientHostname, b.hostname ? "desk-7" : "");
        EXPECT_EQ(r.hideClientInfo, b.hide);
        EXPECT_EQ(r.parentHubPort, b.hub ? 4 : 0);
        EXPECT_EQ(r.parentHubAddress, b.hub ? 0x00020001u : 0u);
        EXPECT_EQ(r.parentHubContainerID, b.hub ? full.parentHubContainerID : Bytes16{});
        EXPECT_EQ(r.parentHubContainerIDPrefix, b.hub ? 0x11 : 0);
        EXPECT_EQ(r.containerID, b.hub ? full.containerID : Bytes16{});
        EXPECT_EQ(r.containerIDPrefix, b.hub ? 0x22 : 0);
        EXPECT_EQ(r.numPorts, b.hub ? 7 : 0);
        EXPECT_EQ(r.boundTime, b.boundTime ? "2024-05-01 10:00" : "");
    }
}

TEST_F(DeviceRecordTest, RecordShorterThanItsFixedPartIsLoggedAndDropped)
{
    LogCapture logs;
    const FakeDevice full = fullDevice();
    // 225 is the upper edge, one byte less than the shortest accepted record of 226. The empty
    // payload is covered as well.
    for (std::size_t length : {0u, 1u, 4u, 135u, 136u, 225u}) {
        FakeDevice d = full;
        d.payloadLength = length;
        deliver(kFakeDeviceEvent, 0, d.encode());
    }
    // All six records are queued first and handled here in one go; events and log lines are
    // counted only after the event loop has run too.
    drain();
    TestEventLoop::pumpEvents();
    EXPECT_EQ(eventCount(EVENT_DEVICE_STATE), 0u);
    EXPECT_EQ(logs.countContaining("MSG_DEVICE_EVENT"), 6u);
}

TEST_F(DeviceRecordTest, StateKeepsOnlyTheTwoLowBits)
{
    // Pairs of wire byte and expected state, which is the byte & 3: 0xfc has only high bits and
    // gives 0, 0x81 gives 1.
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {{0xff, 3}, {0x04, 0}, {0xfc, 0}, {0x01, 1},
                                                           {0x02, 2}, {0x03, 3}, {0x00, 0}, {0x81, 1}};
    for (const auto& [wire, state] : cases) {
        FakeDevice d = fullDevice();
        d.deviceState = wire;
        deliverBytes(d.encode());
        // The cast makes a failure print the byte as a number instead of a character.
        EXPECT_EQ(lastRecord().state, state) << int(wire);
    }
}

TEST_F(DeviceRecordTest, TextFieldWithoutAZeroIsTheWholeFieldAndNoMore)
{
    FakeDevice d = fullDevice();
    std::vector<std::uint8_t> bytes = d.encode();
    // vendor 4..67, product 68..131, nickname 157..220, serial 306..433, boundTime 539..570
    std::fill(bytes.begin() + 4, bytes.begin() + 68, 'v');
    // The end iterator is exclusive, so bytes 157 to 220 are filled and byte 221,
    // numConfigurations, keeps its 1. Reading past the nickname would show up in the text.
    std::fill(bytes.begin() + 157, bytes.begin() + 221, 'k');
    std::fill(bytes.begin() + 306, bytes.begin() + 434, 's');
    std::fill(bytes.begin() + 539, bytes.begin() + 571, 't');
    deliverBytes(bytes);
    const DeviceEvent r = lastRecord();
    EXPECT_EQ(r.vendor, wxString(std::string(64, 'v')));
    // Product starts right behind the filled vendor field and must come through intact.
    EXPECT_EQ(r.product, "Cruzer Blade");
    EXPECT_EQ(r.nickname, wxString(std::string(64, 'k')));
    EXPECT_EQ(r.deviceSerial, wxString(std::string(128, 's')));
    EXPECT_EQ(r.boundTime, wxString(std::string(32, 't')));
    EXPECT_EQ(r.numConfigurations, 1) << "the byte after the nickname is not part of it";

    // The last text running to the end of a 571-byte record stops there too.
    d.payloadLength = 571;
    // Encoding again discards the earlier fills. The last field now has 571 - 539 = 32 bytes with
    // nothing behind them.
    bytes = d.encode();
    std::fill(bytes.begin() + 539, bytes.end(), 'z');
    deliverBytes(bytes);
    EXPECT_EQ(lastRecord().boundTime, wxString(std::string(32, 'z')));
}

TEST_F(DeviceRecordTest, TextsAreDecodedAsUtf8)
{
    FakeDevice d = fullDevice();
    d.product = "Kamera f\xc3\xbcr B\xc3\xbcro";
    // The euro sign is three bytes on the wire, so decoding byte by byte would give three
    // characters instead of one.
    d.nickname = "\xe2\x82\xac-Stick";
    deliverBytes(d.encode());
    const DeviceEvent r = lastRecord();
    EXPECT_EQ(r.product, wxString::FromUTF8("Kamera für Büro"));
    EXPECT_EQ(r.nickname, wxString::FromUTF8("€-Stick"));
}

TEST_F(DeviceRecordTest, ConnectionFieldsComeFromTheReceivingConnection)
{
    FakeDevice d = fullDevice();
    deliverBytes(d.encode());
    DeviceEvent r = lastRecord();
    EXPECT_EQ(r.connectionId, 1);
    EXPECT_EQ(r.serverSerial, "SERIAL-A");
    EXPECT_EQ(r.serverName, "Server A");
    EXPECT_EQ(r.serverInterfaceName, "eth0");
    EXPECT_EQ(r.connectionUUID, link().uuid());
    EXPECT_FALSE(r.isInUseByThisClient()) << "bound to another connection";

    // A later configuration change renames the server; the next record has the new name.
    link().setServerName("Server A (lab)");
    // The state stays 3 in both records; only the matching UUID turns the answer to true.
    d.boundConnectionUUID = link().uuid();
    deliverBytes(d.encode());
    r = lastRecord();
    EXPECT_EQ(r.serverName, "Server A (lab)");
    EXPECT_TRUE(r.isInUseByThisClient());
}

TEST_F(DeviceRecordTest, MassStorageSetFollowsThisConnectionsRecords)
{
    makeHandler([] {
        FakeProtocolLink::Fields f;
        f.connectionId = 2;
        f.serverSerial = "SERIAL-B";
        return f;
    }());
    FakeDevice d = fullDevice(); // one configuration, first interface class 8
    d.address = 5;
    d.deviceState = 1;
    deliverBytes(d.encode());
    EXPECT_TRUE(ProtocolHandlerInternals::isMassStorageAddress(handler(0), 5));
    EXPECT_FALSE(ProtocolHandlerInternals::isMassStorageAddress(handler(1), 5)) << "another connection's record";

    d.deviceState = 0;
    deliverBytes(d.encode());
    EXPECT_FALSE(ProtocolHandlerInternals::isMassStorageAddress(handler(0), 5));

    d.address = 6;
    d.deviceState = 3;
    d.numConfigurations = 2;
    deliverBytes(d.encode());
    EXPECT_FALSE(ProtocolHandlerInternals::isMassStorageAddress(handler(0), 6)) << "two configurations";
    d.numConfigurations = 1;
    d.firstInterfaceClass = 3;
    deliverBytes(d.encode());
    EXPECT_FALSE(ProtocolHandlerInternals::isMassStorageAddress(handler(0), 6)) << "not mass storage";
    // Every handler of the id lets the record pass on to the rest of the program.
    EXPECT_EQ(eventCount(EVENT_DEVICE_STATE), 4u);
}

TEST_F(DeviceRecordTest, NothingInTheRecordIsValidated)
{
    FakeDevice d;
    d.idVendor = 0;
    d.idProduct = 0xffff;
    d.address = 0xffffffff;
    d.vendor = "";
    d.product = "";
    // The shortest accepted length, so extreme values and empty texts are tested without optional
    // fields.
    d.payloadLength = 226;
    deliverBytes(d.encode());
    const DeviceEvent r = lastRecord();
    EXPECT_EQ(r.address, 0xffffffffu);
    EXPECT_EQ(r.vendor, "");
    EXPECT_EQ(r.idProduct, 0xffff);
}
