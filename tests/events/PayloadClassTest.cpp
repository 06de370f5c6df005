// Payload classes as values: copies are independent (byte buffers included),
// they travel through wxAny, the bind result mapping, the device record read
// from a MSG_DEVICE_EVENT payload, and the server table entry.

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>
#include <wx/any.h>

#include "events/ConnectionState.h"
#include "events/PayloadAccess.h"
#include "events/Payloads.h"

namespace {

TEST(PayloadValues, DefaultsAreZeroFalseEmptyNull)
{
    // Declared without an initialiser, so the zeros must come from the class itself. A plain
    // number or pointer member without a default would be indeterminate here.
    ConnectionEvent c;
    EXPECT_EQ(c.state, 0);
    EXPECT_EQ(c.connectedTime, 0);
    EXPECT_TRUE(c.serverName.empty());
    EXPECT_EQ(c.uuid, (std::array<std::uint8_t, 16>{}));
    LookupStateChangePayload l;
    EXPECT_EQ(l.transport, nullptr);
    EXPECT_EQ(l.service, nullptr);
    GetPasswordPayload g;
    EXPECT_EQ(g.done, nullptr);
    EXPECT_EQ(g.password, nullptr);
    SkyReachRendezvousConnectionAvailablePayload s;
    EXPECT_EQ(s.localKey, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(s.peerKey, (std::array<std::uint8_t, 32>{}));
    EXPECT_EQ(sizeof(s.peerAddress), 128u);
    IPCRequestPayload ipc;
    EXPECT_EQ(ipc.sync, nullptr);
}

TEST(PayloadValues, DeviceEventCopyEqualsFieldByFieldAndOutlivesTheSource)
{
    auto source = std::make_unique<DeviceEvent>();
    source->vendor = wxString::FromUTF8("Vendör");
    source->address = 0xFFFFFFFFu;
    // State 3 together with two equal UUIDs is what makes isInUseByThisClient true for the copy.
    source->state = 3;
    source->connectionUUID.fill(0xAB);
    source->boundConnectionUUID.fill(0xAB);
    source->boundTime = "t";
    source->numPorts = 4;
    DeviceEvent copy;
    copy = *source;
    // The source is destroyed before the copy is read, so any storage still shared with it would
    // show up as a use after free.
    source.reset();
    EXPECT_EQ(copy.vendor, wxString::FromUTF8("Vendör"));
    EXPECT_EQ(copy.address, 0xFFFFFFFFu);
    EXPECT_TRUE(copy.isInUseByThisClient());
    EXPECT_EQ(copy.boundTime, "t");
    EXPECT_EQ(copy.numPorts, 4);
}

TEST(PayloadValues, InUseByThisClientNeedsFlagTwoAndTheSameConnection)
{
    DeviceEvent d;
    d.connectionUUID.fill(1);
    d.boundConnectionUUID.fill(1);
    // The UUIDs already match, so the missing flag alone makes the answer false.
    d.state = DeviceEvent::STATE_PRESENT;
    EXPECT_FALSE(d.isInUseByThisClient());
    d.state = DeviceEvent::STATE_PRESENT | DeviceEvent::STATE_IN_USE;
    EXPECT_TRUE(d.isInUseByThisClient());
    // Changes only the last of the 16 bytes, so a comparison that stops early would still report a
    // match.
    d.boundConnectionUUID[15] = 2;
    EXPECT_FALSE(d.isInUseByThisClient());
}

TEST(PayloadValues, PayloadsTravelThroughWxAnyAsCopies)
{
    ConnectionEvent c;
    c.serverName = "srv";
    c.skyReachPin = {1, 2, 3, 4};
    wxAny any(c);
    // Changed after the wxAny was made; the old name must come back out of it.
    c.serverName = "changed";
    ASSERT_TRUE(any.CheckType<ConnectionEvent>());
    // CheckType asks for the exact class held, which is what lets a reader tell payload classes
    // apart.
    EXPECT_FALSE(any.CheckType<DeviceEvent>());
    const ConnectionEvent out = any.As<ConnectionEvent>();
    EXPECT_EQ(out.serverName, "srv");
    EXPECT_EQ(out.skyReachPin, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(PayloadValues, ByteBufferCopiesNeverShareBytes)
{
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
    auto source = std::make_unique<EncryptedRequest>(bytes, sizeof bytes);
    source->connectionId = 9;
    EncryptedRequest copy(*source);
    // Equal contents at different addresses: the copy has a buffer of its own, and destroying the
    // source next must not affect it.
    EXPECT_NE(copy.data.data(), source->data.data());
    source.reset();
    EXPECT_EQ(copy.length(), 5u);
    EXPECT_EQ(copy.data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(copy.connectionId, 9u);

    // A null pointer is accepted together with length 0 and gives an empty buffer that can be
    // copied.
    RemoteExecResponse empty(nullptr, 0);
    RemoteExecResponse emptyCopy = empty;
    EXPECT_EQ(emptyCopy.length(), 0u);

    StartServerAdminPayload admin(bytes, 2);
    admin.serverText = "srv";
    // The round trip has to keep both the bytes and the text field added to them.
    wxAny any(admin);
    const StartServerAdminPayload back = any.As<StartServerAdminPayload>();
    EXPECT_EQ(back.data, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(back.serverText, "srv");
}

TEST(PayloadValues, AvailableGadgetsCopyExactlyTheirRecords)
{
    // Three records of 130 bytes and 7 bytes left over, 397 in all. The spare bytes must not end
    // up in the records, which hold exactly 390.
    std::vector<std::uint8_t> wire(3 * AvailableGadgetsPayload::RECORD_SIZE + 7, 0x5A);
    wire[AvailableGadgetsPayload::RECORD_SIZE] = 0x11; // first byte of record 1

    AvailableGadgetsPayload none;
    // A count of zero succeeds even though the buffer holds data, and none of that data is taken.
    ASSERT_TRUE(none.setRecords(wire, 0));
    AvailableGadgetsPayload noneCopy = none;
    EXPECT_EQ(noneCopy.count(), 0u);
    EXPECT_TRUE(noneCopy.records.empty());
    EXPECT_TRUE(noneCopy.record(0).empty());

    AvailableGadgetsPayload three;
    ASSERT_TRUE(three.setRecords(wire, 3));
    const AvailableGadgetsPayload copy = three;
    EXPECT_EQ(copy.count(), 3u);
    EXPECT_EQ(copy.records.size(), 390u);
    EXPECT_EQ(copy.record(1).size(), 130u);
    // Record 1 starts at byte 130, where the marker was written, so a wrong stride would read 0x5A
    // here.
    EXPECT_EQ(copy.record(1)[0], 0x11);
    // Valid indexes are 0 to 2. One past the end yields an empty record instead of reading beyond
    // the buffer.
    EXPECT_TRUE(copy.record(3).empty());

    // A count the bytes do not hold is refused, also one whose byte size
    // would overflow.
    AvailableGadgetsPayload refused;
    // Four records would need 520 bytes, and only 397 are there.
    EXPECT_FALSE(refused.setRecords(wire, 4));
    EXPECT_FALSE(refused.setRecords(wire, 0xFFFFFFFFu));
    EXPECT_EQ(refused.count(), 0u);
}

TEST(PayloadValues, BindResultFromServerResult)
{
    struct Case {
        std::int32_t server;
        std::int32_t result;
    };
    // 1 means success and becomes 0; -1, -7, -8 and -9 have results of their own. Any other value
    // tried here, including 0 and the neighbours -2 and -6, falls back to 4.
    for (const Case& c : {Case{1, 0}, Case{-1, 1}, Case{-7, 6}, Case{-8, 7}, Case{-9, 8}, Case{5, 4}, Case{0, 4},
                          Case{-2, 4}, Case{-6, 4}})
        EXPECT_EQ(BindAckEvent::resultFromServerResult(c.server), c.result) << c.server;
}

TEST(PayloadValues, ConnectionStateOwnsItsSnapshotAndDevices)
{
    ConnectionEvent snap;
    snap.connectionId = 4;
    ConnectionState st(snap);
    ASSERT_NE(st.connection, nullptr);
    EXPECT_EQ(st.connection->connectionId, 4);
    DeviceEvent d;
    d.address = 12;
    st.devices.append(d);
    st.osDeviceNames[12] = "ttyACM0";
    ASSERT_TRUE(st.findDevice(12).has_value());
    EXPECT_FALSE(st.findDevice(13).has_value());
    EXPECT_FLOAT_EQ(st.osDeviceNames.max_load_factor(), 1.0f);
}

// A MSG_DEVICE_EVENT payload of the given length with recognisable bytes.
std::vector<std::uint8_t> devicePayload(std::size_t length)
{
    // The zero fill ends each text that is shorter than its field, since putText copies no
    // terminator.
    std::vector<std::uint8_t> p(length, 0);
    auto put = [&](std::size_t off, const void* src, std::size_t n) {
        // A value is written whole or not at all. A text can still be written when its field is
        // cut short, as only its own characters have to fit.
        if (off + n <= p.size())
            std::memcpy(p.data() + off, src, n);
    };
    auto putText = [&](std::size_t off, const char* s) { put(off, s, std::strlen(s)); };
    // Two 16-bit numbers with the low byte first: 0x34, 0x12 reads as 0x1234 and 0x78, 0x56 as
    // 0x5678.
    const std::uint8_t ids[] = {0x34, 0x12, 0x78, 0x56};
    put(0, ids, 4);
    putText(4, "Vendor");
    putText(68, "Product");
    const std::uint8_t addr[] = {0x0A, 0, 0, 0};
    put(132, addr, 4);
    const std::uint8_t state = 0x03;
    put(136, &state, 1);
    std::vector<std::uint8_t> uuid(16, 0xC1);
    put(137, uuid.data(), 16);
    const std::uint8_t ip[] = {10, 0, 0, 1};
    put(153, ip, 4);
    putText(157, "Nick");
    // Five single bytes at 221 to 225. They end the part that every length from 226 on contains,
    // and with these values isSingleConfigMassStorage is true.
    const std::uint8_t cfg[] = {1, 2, 8, 6, 80};
    put(221, cfg, 5);
    putText(226, "client-id");
    std::vector<std::uint8_t> ip6(16, 0x66);
    put(290, ip6.data(), 16);
    putText(306, "SERIAL1");
    putText(434, "host");
    const std::uint8_t hide = 1;
    put(498, &hide, 1);
    // One byte for the port, 3, then the hub address in four bytes with the low byte first, 0x21.
    const std::uint8_t hub[] = {3, 0x21, 0, 0, 0};
    put(499, hub, 5);
    std::vector<std::uint8_t> cid(16, 0x77);
    put(504, cid.data(), 16);
    // The two container ids begin 17 bytes apart, so bytes 520 and 537 stay zero.
    put(521, cid.data(), 16);
    const std::uint8_t ports = 7;
    put(538, &ports, 1);
    putText(539, "2024-01-01");
    return p;
}

TEST(DeviceEventPayload, FieldsAppearWithThePayloadLength)
{
    struct Case {
        std::size_t length;
        bool clientId, ip6, serial, hostname, hide, hub, boundTime;
    };
    // The lengths mostly lie on both sides of a field's end. The client id fills bytes 226 to 289,
    // so it is absent at 289 and present at 290.
    const Case cases[] = {
        {226, false, false, false, false, false, false, false}, {289, false, false, false, false, false, false, false},
        {290, true, false, false, false, false, false, false},  {305, true, false, false, false, false, false, false},
        {306, true, true, false, false, false, false, false},   {434, true, true, true, false, false, false, false},
        {498, true, true, true, true, false, false, false},     {499, true, true, true, true, true, false, false},
        {538, true, true, true, true, true, false, false},      {539, true, true, true, true, true, true, false},
        {570, true, true, true, true, true, true, false},       {571, true, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const auto p = devicePayload(c.length);
        // A new object for each length, so a field that is not read shows its default and not a
        // value from the previous case.
        DeviceEvent d;
        d.readDeviceEventPayload(p);
        EXPECT_EQ(d.idVendor, 0x1234);
        EXPECT_EQ(d.idProduct, 0x5678);
        EXPECT_EQ(d.vendor, "Vendor");
        EXPECT_EQ(d.product, "Product");
        EXPECT_EQ(d.address, 10u);
        EXPECT_EQ(d.state, 3);
        EXPECT_EQ(d.boundConnectionUUID[0], 0xC1);
        EXPECT_EQ(d.boundConnectionIp, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
        EXPECT_EQ(d.nickname, "Nick");
        EXPECT_EQ(d.numConfigurations, 1);
        EXPECT_EQ(d.firstInterfaceClass, 8);
        EXPECT_EQ(d.firstInterfaceProtocol, 80);
        EXPECT_TRUE(d.isSingleConfigMassStorage());
        // At length 289 the characters of the client id are all in the payload, but its 64-byte
        // field is one byte short, so the text must stay empty.
        EXPECT_EQ(d.clientId, c.clientId ? "client-id" : "");
        EXPECT_EQ(d.boundConnectionIp6[0], c.ip6 ? 0x66 : 0);
        EXPECT_EQ(d.deviceSerial, c.serial ? "SERIAL1" : "");
        EXPECT_EQ(d.boundClientHostname, c.hostname ? "host" : "");
        EXPECT_EQ(d.hideClientInfo, c.hide);
        // The hub fields appear together. At 538 the port, address and both container ids are
        // there, but the port count at byte 538 is not, and the whole group keeps its defaults.
        EXPECT_EQ(d.parentHubPort, c.hub ? 3 : 0);
        EXPECT_EQ(d.parentHubAddress, c.hub ? 0x21u : 0u);
        EXPECT_EQ(d.parentHubContainerID[0], c.hub ? 0x77 : 0);
        EXPECT_EQ(d.containerID[15], c.hub ? 0x77 : 0);
        EXPECT_EQ(d.numPorts, c.hub ? 7 : 0);
        // The last field takes bytes 539 to 570, so 571 is the first length that holds it.
        EXPECT_EQ(d.boundTime, c.boundTime ? "2024-01-01" : "");
        EXPECT_FALSE(d.badSerial);
    }
}

TEST(DeviceEventPayload, StateKeepsOnlyTheTwoLowBits)
{
    for (auto [wire, state] : std::vector<std::pair<std::uint8_t, std::uint8_t>>{
             {0x03, 3}, {0x01, 1}, {0xFC, 0}, {0xFF, 3}, {0x04, 0}, {0x00, 0}}) {
        auto p = devicePayload(226);
        // Byte 136 is the state. 0xFC has all bits set but the two low ones and reads as 0, while
        // 0xFF reads as 3.
        p[136] = wire;
        DeviceEvent d;
        d.readDeviceEventPayload(p);
        EXPECT_EQ(d.state, state) << int(wire);
    }
}

TEST(DeviceEventPayload, TextWithoutZeroTakesTheWholeFieldAndNoMore)
{
    auto p = devicePayload(226);
    // Fills the vendor field, bytes 4 to 67, leaving no zero in it. The product starts at 68, so a
    // reader looking only for a terminator would run on into "Product".
    std::memset(p.data() + 4, 'V', 64);
    DeviceEvent d;
    d.readDeviceEventPayload(p);
    EXPECT_EQ(d.vendor, wxString(64, 'V'));
    EXPECT_EQ(d.product, "Product");
}

TEST(DeviceEventPayload, ShortPayloadKeepsDefaultsOfFieldsThatDoNotFitAndReadsNothingBeyond)
{
    // Exactly sized copies on the heap so ASan sees any read past the end.
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{100}, std::size_t{135},
                            std::size_t{137}, std::size_t{225}}) {
        SCOPED_TRACE(len);
        const auto full = devicePayload(226);
        // The vector has exactly the cut length; at 0 it is empty and every field must keep its
        // default.
        std::vector<std::uint8_t> p(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
        DeviceEvent d;
        d.readDeviceEventPayload(p);
        EXPECT_EQ(d.idVendor, len >= 2 ? 0x1234 : 0);
        // The field ends at byte 131. At length 100 the word itself is complete, in bytes 68 to
        // 74, but the field is not, so the text stays empty.
        EXPECT_EQ(d.product, len >= 132 ? "Product" : "");
        // The address takes bytes 132 to 135: length 135 is one byte short, 137 holds it.
        EXPECT_EQ(d.address, len >= 136 ? 10u : 0u);
        EXPECT_EQ(d.state, len >= 137 ? 3 : 0);
        EXPECT_EQ(d.firstInterfaceProtocol, len >= 226 ? 80 : 0);
    }
}

TEST(DeviceEventPayload, InvalidUtf8TextReadsEmptyWithoutHarm)
{
    auto p = devicePayload(226);
    // 0xC3 announces a two-byte character, but 'x' is no continuation byte, so the conversion
    // fails and yields an empty string, not the readable remainder.
    p[4] = 0xC3; // a lead byte followed by a plain letter
    p[5] = 'x';
    DeviceEvent d;
    d.readDeviceEventPayload(p);
    EXPECT_TRUE(d.vendor.empty());
    // The bad text affects its own field only; the fields after it are still read from their fixed
    // offsets.
    EXPECT_EQ(d.product, "Product");
}

} // namespace
