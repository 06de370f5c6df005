// Every request the protocol handler sends, byte for byte as the fake server
// decodes it with its own codec and layouts, with the cut-offs of fixed text
// fields, the UTF-8 byte counts and the two server-version gates.

#include <string>

#include "ProtocolHandlerHarness.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/EncryptedRequest.h"
#include "events/EventIds.h"
#include "events/IgnoreDevicePayload.h"
#include "events/MessageBoxEvent.h"
#include "events/PortPowerControlPayload.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RenameServerByHostnamePortEvent.h"
#include "events/RenameServerPayload.h"
#include "events/ReversePayload.h"
#include "events/SendToGadgetPayload.h"
#include "events/SetDeviceNicknamePayload.h"
#include "events/StringPayload.h"
#include "events/ToggleSkyReachPayload.h"
#include "support/FakeLayouts.h"

namespace {

// Keeps zero bytes, so a comparison with a literal also fails when a stray zero follows the text.
std::string bytesText(const std::vector<std::uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// The tests post the events the user interface would use, then look at what the link was given to
// send. Each starts with a handler for version 6.0.2, which passes both version gates; tests of
// other versions or hello fields destroy it and make their own.
class ServerRequestsTest : public ProtocolHandlerFixture {
protected:
    // A handler for a server of the version; the hello's MSG_CLIENT_READY is
    // forgotten.
    void makeFor(std::uint8_t major, std::uint8_t minor, std::uint8_t revision,
                 FakeProtocolLink::Fields f = FakeProtocolLink::Fields())
    {
        // f is a copy, so the version is set here while the caller's other fields, such as an
        // empty host name, are kept.
        f.major = major;
        f.minor = minor;
        f.revision = revision;
        makeHandler(f);
        link().clearSent();
    }
    void SetUp() override { makeFor(6, 0, 2); }

    // The one message sent since the last call; every header field a request
    // does not name must be zero.
    FakeMessage only()
    {
        // Takes the list before clearing it, so each call sees only what was sent since the one
        // before, even when an expectation below fails.
        const auto sent = link().sent();
        link().clearSent();
        EXPECT_EQ(sent.size(), 1u);
        // EXPECT_EQ does not stop the function, and ASSERT_EQ cannot be used in one that returns a
        // value. Without this check sent[0] would be read from an empty list.
        if (sent.size() != 1)
            return FakeMessage();
        const FakeMessage& m = sent[0];
        EXPECT_EQ(m.timeout, 0u);
        EXPECT_EQ(m.requestId, 0u);
        EXPECT_EQ(m.context, (std::array<std::uint8_t, 8>{}));
        EXPECT_EQ(m.callback, (std::array<std::uint8_t, 8>{}));
        return m;
    }

    // The address and connection id payload that most device requests take; 1 is the id of the
    // fixture's connection.
    QualifiedAddressPayload device(std::uint32_t address)
    {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = 1;
        return p;
    }
    AddressConnIdStringPayload text(const wxString& s, std::uint32_t address = 0)
    {
        AddressConnIdStringPayload p;
        p.address = address;
        p.connectionId = 1;
        p.string = s;
        return p;
    }
};

} // namespace

TEST_F(ServerRequestsTest, PortPowerOnIsA37ByteMessageWithOneInItsPayload)
{
    PortPowerControlPayload p;
    p.connectionId = 1;
    p.address = 0x0a0b0c0d;
    p.powerOn = 1;
    post(EVENT_SET_PORT_POWER, p);
    // Must come before only(), which clears the list of sent messages.
    const auto raw = link().sentBytes();
    ASSERT_EQ(raw.size(), 1u);
    // The 33 header bytes plus a 32-bit little-endian value, 1 for on and 0 for off.
    EXPECT_EQ(raw[0].size(), 37u);
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakePortPowerControl);
    EXPECT_EQ(m.address, 0x0a0b0c0du);
    EXPECT_EQ(m.payload, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(parseFakePortPower(m.payload), 1u);

    p.powerOn = 0;
    post(EVENT_SET_PORT_POWER, p);
    EXPECT_EQ(parseFakePortPower(only().payload), 0u);
}

TEST_F(ServerRequestsTest, HeaderOnlyRequestsCarryTheAddressOnlyWhereTheyShould)
{
    // Every row posts the same address 0x1234. The address column says whether it must reach the
    // header; for the two autoprobe requests, which concern the whole server, the header must hold
    // zero.
    struct Row {
        int id;
        std::uint8_t type;
        bool address;
    };
    const Row rows[] = {
        {EVENT_PERFORM_USE_DEVICE, kFakeUseDevice, true},
        {EVENT_PERFORM_STOP_USING_DEVICE, kFakeStopUsingDevice, true},
        {EVENT_CLAIM_PORT, kFakeClaimPort, true},
        {EVENT_RELEASE_PORT, kFakeReleasePort, true},
        {EVENT_REQUEST_DEVICE_TIME, kFakeRequestDeviceTime, true},
        {EVENT_AUTOPROBE_OFF, kFakeAutoprobeOff, false},
        {EVENT_AUTOPROBE_ON, kFakeAutoprobeOn, false},
        {EVENT_REQUEST_AVAILABLE_GADGETS, kFakeRequestAvailableGadgets, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        post(row.id, device(0x1234));
        const FakeMessage m = only();
        EXPECT_EQ(m.type, row.type);
        EXPECT_EQ(m.address, row.address ? 0x1234u : 0u);
        EXPECT_TRUE(m.payload.empty());
    }
    // This event brings a string along with its address. Only the address is sent.
    post(EVENT_REQUEST_DEVICE_TIMES, text("", 0x77));
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeRequestDeviceTimes);
    EXPECT_EQ(m.address, 0x77u);
    EXPECT_TRUE(m.payload.empty());

    // Here neither the string nor the address may reach the message.
    post(EVENT_REQUEST_SERVER_TEXT, text("ignored", 0x77));
    m = only();
    EXPECT_EQ(m.type, kFakeRequestServerText);
    EXPECT_EQ(m.address, 0u);
    EXPECT_TRUE(m.payload.empty());

    // This event has no payload object; the connection id is the event's long value.
    postLong(EVENT_SERVER_ADMIN_REQUEST, 1);
    m = only();
    EXPECT_EQ(m.type, kFakeStartServerAdmin);
    EXPECT_TRUE(m.payload.empty());

    // The serial only selects the server and is not part of the message.
    StringPayload serial;
    serial.string = "SERIAL-A";
    post(EVENT_LIST_REVERSE_CLIENTS, serial);
    m = only();
    EXPECT_EQ(m.type, kFakeListReverseClients);
    EXPECT_TRUE(m.payload.empty());
}

TEST_F(ServerRequestsTest, NicknameIsCutTo63BytesAndAnEmptySerialLeavesItsFieldZero)
{
    SetDeviceNicknamePayload p;
    p.connectionId = 1;
    p.idVendor = 0x1234;
    p.idProduct = 0xabcd;
    p.address = 0x01020304;
    // The field has 64 bytes and the last one stays zero, so 63 of the 100 characters are sent.
    p.nickname = wxString(std::string(100, 'n'));
    post(EVENT_SET_DEVICE_NICKNAME, p);
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeSetDeviceNickname);
    // The device's address travels in the payload, so the header's address stays zero.
    EXPECT_EQ(m.address, 0u);
    std::string error;
    auto q = FakeNicknameRequest::parse(m.payload, &error);
    ASSERT_TRUE(q) << error;
    EXPECT_EQ(q->idVendor, 0x1234);
    EXPECT_EQ(q->idProduct, 0xabcd);
    EXPECT_EQ(q->address, 0x01020304u);
    EXPECT_EQ(q->nickname, std::string(63, 'n'));
    // The two ids and the address take 8 bytes, so the 64-byte nickname field ends at 8 + 63 = 71.
    EXPECT_EQ(m.payload[71], 0);
    EXPECT_EQ(q->deviceSerialField, (std::array<std::uint8_t, 128>{}));

    // The new nickname has 6 bytes and the one before filled its field, so leftovers would show
    // from byte 6 on. The serial's field has 128 bytes, which cuts 200 characters to 127 and a
    // zero.
    p.nickname = "Kamera";
    p.deviceSerial = wxString(std::string(200, 's'));
    post(EVENT_SET_DEVICE_NICKNAME, p);
    q = FakeNicknameRequest::parse(only().payload, &error);
    ASSERT_TRUE(q) << error;
    EXPECT_EQ(q->nickname, "Kamera");
    EXPECT_EQ(q->deviceSerial, std::string(127, 's'));
    EXPECT_EQ(q->deviceSerialField[127], 0);
    // The rest of a short field is zero, not left over.
    for (std::size_t i = 6; i < 64; ++i)
        EXPECT_EQ(q->nicknameField[i], 0) << i;
}

TEST_F(ServerRequestsTest, RenameSendsTheNameWithoutAZeroByte)
{
    RenameServerPayload p;
    // The serial selects the server: a handler sends the request only when it equals the serial of
    // its own connection.
    p.serverSerial = "SERIAL-A";
    p.serverName = "Lab";
    post(EVENT_RENAME_SERVER, p);
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeRenameServer);
    // The message's payload length alone ends the name, unlike the other texts, which carry a zero
    // byte.
    EXPECT_EQ(bytesText(m.payload), "Lab");

    p.serverName = wxString::FromUTF8("Büro");
    post(EVENT_RENAME_SERVER, p);
    EXPECT_EQ(bytesText(only().payload), "B\xc3\xbcro");

    // A serial that only starts like this server's is another server's.
    p.serverSerial = "SERIAL-AB";
    post(EVENT_RENAME_SERVER, p);
    // The comparison must hold the other way round as well: a serial that is only the beginning of
    // this server's does not match either.
    p.serverSerial = "SERIAL-";
    post(EVENT_RENAME_SERVER, p);
    // One check covers both posts, since neither may have sent anything.
    EXPECT_EQ(link().sentCount(), 0u);
}

TEST_F(ServerRequestsTest, TextRequestsCountUtf8BytesPlusTheZero)
{
    // 14 characters but 17 bytes in UTF-8, as ü, ß and ö take two each. The payload is therefore
    // 18 bytes; a size taken from the character count would cut the text and its zero.
    const wxString greeting = wxString::FromUTF8("Grüße aus Köln");
    post(EVENT_SEND_CUSTOM_EVENT, text(greeting, 0x55));
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeCustomEvent);
    // The address 0x55 given with the event is not sent.
    EXPECT_EQ(m.address, 0u);
    EXPECT_EQ(m.payload.size(), std::string("Grüße aus Köln").size() + 1);
    std::string error;
    auto t = parseFakeZeroEndedText(m.payload, &error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(*t, "Grüße aus Köln");

    post(EVENT_SEND_SERVER_TEXT, text("hello"));
    m = only();
    EXPECT_EQ(m.type, kFakeSendServerText);
    EXPECT_EQ(parseFakeZeroEndedText(m.payload), std::string("hello"));

    // An empty text is still sent, as a payload of a single zero byte.
    post(EVENT_SEND_CUSTOM_EVENT, text(""));
    EXPECT_EQ(only().payload, (std::vector<std::uint8_t>{0}));
}

TEST_F(ServerRequestsTest, ReverseClientIsHostColonPortAndAZero)
{
    ReversePayload p;
    p.serverSerial = "SERIAL-A";
    p.clientHost = "10.1.2.3";
    p.clientPort = 7573;
    post(EVENT_ADD_REVERSE_CLIENT, p);
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeAddReverseClient);
    // 8 bytes of host, the colon, 4 digits of port and the zero make 14.
    EXPECT_EQ(m.payload.size(), 14u);
    EXPECT_EQ(parseFakeZeroEndedText(m.payload), std::string("10.1.2.3:7573"));

    p.clientHost = wxString::FromUTF8("hôte");
    post(EVENT_REMOVE_REVERSE_CLIENT, p);
    m = only();
    EXPECT_EQ(m.type, kFakeRemoveReverseClient);
    // The ô takes two bytes, so 9 characters become 10 bytes and the payload has 11.
    EXPECT_EQ(m.payload.size(), std::string("hôte:7573").size() + 1);
    EXPECT_EQ(parseFakeZeroEndedText(m.payload), std::string("hôte:7573"));
}

TEST_F(ServerRequestsTest, IgnoreDeviceIsRefusedBelow243WithTheVersionShown)
{
    // SetUp has already made a handler for 6.0.2. It has to go first, or it would handle the event
    // as well.
    destroyHandlers();
    makeFor(2, 4, 2);
    IgnoreDevicePayload p;
    p.connectionId = 1;
    p.idVendor = 0x0781;
    p.idProduct = 0x5567;
    p.qualifyBySerial = true;
    p.deviceSerial = "4C53";
    post(EVENT_SEND_IGNORE_DEVICE, p);
    // A refusal sends nothing and tells the user instead, in one message box that names the
    // server's own version.
    EXPECT_EQ(link().sentCount(), 0u);
    ASSERT_EQ(eventCount(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX), 1u);
    const auto box = payloadOf<MessageBoxEvent>(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX);
    EXPECT_EQ(box.message, "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
    EXPECT_EQ(box.style, 0x204);

    destroyHandlers();
    // The lowest version that is accepted, so the limit itself is included.
    makeFor(2, 4, 3);
    post(EVENT_SEND_IGNORE_DEVICE, p);
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeIgnoreDevice);
    std::string error;
    auto q = FakeIgnoreRequest::parse(m.payload, &error);
    ASSERT_TRUE(q) << error;
    EXPECT_EQ(q->idVendor, 0x0781);
    EXPECT_EQ(q->idProduct, 0x5567);
    EXPECT_EQ(q->qualifyBySerial, 1);
    EXPECT_EQ(q->deviceSerial, "4C53");

    // Without the flag the serial is not sent, whatever the payload holds.
    p.qualifyBySerial = false;
    post(EVENT_SEND_IGNORE_DEVICE, p);
    q = FakeIgnoreRequest::parse(only().payload, &error);
    ASSERT_TRUE(q) << error;
    EXPECT_EQ(q->qualifyBySerial, 0);
    EXPECT_EQ(q->deviceSerialField, (std::array<std::uint8_t, 128>{}));

    // Versions compare as numbers, part by part.
    destroyHandlers();
    // The minor part 10 is above 4, which settles it before the revision 0 is looked at. Compared
    // as text, 2.10 would come before 2.4 and be refused.
    makeFor(2, 10, 0);
    post(EVENT_SEND_IGNORE_DEVICE, p);
    EXPECT_EQ(only().type, kFakeIgnoreDevice);
    destroyHandlers();
    // The reverse case: the major part 1 is too low, and the higher minor and revision cannot make
    // up for it.
    makeFor(1, 9, 9);
    post(EVENT_SEND_IGNORE_DEVICE, p);
    EXPECT_EQ(link().sentCount(), 0u);
}

TEST_F(ServerRequestsTest, AvailableGadgetsAreAskedOnlyOfServersAbove480)
{
    struct Row {
        std::uint8_t major, minor, revision;
        bool asked;
    };
    // 4.8.0 itself is still refused and 4.8.1 is the first version asked. 4.7.9 and 3.9.9 have a
    // high last part but a lower one before it; 4.9.0 and 5.0.0 have a zero revision but a higher
    // part before it.
    const Row rows[] = {{4, 8, 0, false}, {4, 7, 9, false}, {3, 9, 9, false},
                        {4, 8, 1, true},  {4, 9, 0, true},  {5, 0, 0, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.major) << "." << int(r.minor) << "." << int(r.revision));
        destroyHandlers();
        // Cleared after the old handler is gone and before the new one is made, so the count below
        // holds only what this row recorded.
        recorder_.clear();
        makeFor(r.major, r.minor, r.revision);
        post(EVENT_REQUEST_AVAILABLE_GADGETS, device(3));
        EXPECT_EQ(link().sentCount(), r.asked ? 1u : 0u);
        // Nothing is reported for an old server, and the event stops here.
        EXPECT_EQ(recorder_.size(), 0u);
    }
}

TEST_F(ServerRequestsTest, RenameByHostAndPortMatchesTheHelloHostOrTheNumericAddress)
{
    RenameServerByHostnamePortEvent p;
    p.port = 7575;
    p.newName = "Renamed";
    // Both the name and the port must match. The name is compared without regard to case.
    p.hostname = "SERVER-A"; // the hello's host name in upper case
    post(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    EXPECT_EQ(bytesText(only().payload), "Renamed");

    // The connection's numeric address is accepted in place of the host name.
    p.hostname = "192.0.2.10";
    post(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    EXPECT_EQ(only().type, kFakeRenameServer);

    // With another port neither the numeric address nor the host name matches.
    p.port = 7576;
    post(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    p.hostname = "SERVER-A";
    post(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    EXPECT_EQ(link().sentCount(), 0u);

    // With a hello host name the transport's host name does not count.
    p.port = 7575;
    p.hostname = "server-a.example";
    post(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    EXPECT_EQ(link().sentCount(), 0u);
}

TEST_F(ServerRequestsTest, RenameByHostAndPortWithoutAHelloHostUsesTheTransportHost)
{
    destroyHandlers();
    FakeProtocolLink::Fields f;
    // An empty host name in the hello makes the handler fall back on the transport's name, again
    // without regard to case.
    f.serverHostname = "";
    makeFor(6, 0, 2, f);
    RenameServerByHostnamePortEvent p;
    p.port = 7575;
    p.newName = "Renamed";
    p.hostname = "Server-A.Example";
    post(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    EXPECT_EQ(only().type, kFakeRenameServer);
    // The numeric address only counts beside a hello host name.
    p.hostname = "192.0.2.10";
    post(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
    EXPECT_EQ(link().sentCount(), 0u);
}

TEST_F(ServerRequestsTest, SendToGadgetCarriesTheTargetLittleEndian)
{
    SendToGadgetPayload p;
    p.address = 0x99;
    // This id selects the connection that sends the request. Only the target's id goes into the
    // payload, as two bytes, and the address goes into the header.
    p.myConnectionId = 1;
    p.targetConnectionId = 0x0203;
    post(EVENT_SEND_TO_GADGET, p);
    const FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeSendToGadget);
    EXPECT_EQ(m.address, 0x99u);
    EXPECT_EQ(m.payload, (std::vector<std::uint8_t>{0x03, 0x02}));
    EXPECT_EQ(parseFakeSendToGadget(m.payload), 0x0203);
}

TEST_F(ServerRequestsTest, SkyReachToggleIsOneByte)
{
    ToggleSkyReachPayload p;
    // The serial selects the server, as it does for a rename, and is not sent.
    p.serverSerial = "SERIAL-A";
    p.on = true;
    post(EVENT_TOGGLE_SKYREACH, p);
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeToggleSkyReach);
    EXPECT_EQ(parseFakeToggleSkyReach(m.payload), true);
    p.on = false;
    post(EVENT_TOGGLE_SKYREACH, p);
    EXPECT_EQ(parseFakeToggleSkyReach(only().payload), false);
}

TEST_F(ServerRequestsTest, EncryptedAndRemoteExecRequestsCarryExactlyTheirBytes)
{
    // Zero bytes at the start and inside would end the data early if it were handled as text, and
    // 0xff and 0x80 would not survive a conversion to UTF-8.
    const std::vector<std::uint8_t> data = {0, 1, 2, 0xff, 0, 0x80};
    EncryptedRequest p(data.data(), data.size());
    p.connectionId = 1;
    post(EVENT_ENCRYPTED_REQUEST, p);
    FakeMessage m = only();
    EXPECT_EQ(m.type, kFakeEncryptedRequest);
    EXPECT_EQ(m.payload, data);
    // Both requests take the same payload class; only the event id decides the message type.
    post(EVENT_REMOTE_EXEC_REQUEST, p);
    m = only();
    EXPECT_EQ(m.type, kFakeRemoteExec);
    EXPECT_EQ(m.payload, data);

    // Without data a message is still sent, consisting of the header alone.
    EncryptedRequest empty;
    empty.connectionId = 1;
    post(EVENT_REMOTE_EXEC_REQUEST, empty);
    EXPECT_TRUE(only().payload.empty());
}

TEST_F(ServerRequestsTest, DevicePasswordSendsTheDigestAndThePrefixButNeverThePassword)
{
    struct Row {
        const char* text;
        const char* digest;
        const char* prefix;
    };
    // The text is split at its first backslash: what stands before it is the prefix, what follows
    // is the password, and without a backslash all of it is the password. The first two rows share
    // one digest, so the prefix does not enter it. An empty password is digested and sent like any
    // other.
    const Row rows[] = {
        {"secret", "5eb65d433a752f20d1da4eb86c784c8a", ""},
        {"bob\\secret", "5eb65d433a752f20d1da4eb86c784c8a", "bob"},
        // The second backslash belongs to the password.
        {"a\\b\\c", "e1034bba1d50d2941c2eea526ac22ac7", "a"},
        {"", "d41d8cd98f00b204e9800998ecf8427e", ""},
        {"admin\\", "d41d8cd98f00b204e9800998ecf8427e", "admin"},
        // The UTF-8 bytes of the password are digested, those of the prefix sent.
        {"pr\xc3\xa9\\p\xc3\xa4ssw\xc3\xb6rd", "12841e4ba5e37d2fbfc78458c6714ade", "pr\xc3\xa9"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        post(EVENT_SEND_DEVICE_PASSWORD, text(wxString::FromUTF8(r.text), 0x42));
        const FakeMessage m = only();
        EXPECT_EQ(m.type, kFakeDevicePassword);
        EXPECT_EQ(m.address, 0x42u);
        // The digest is written as 32 characters and the prefix follows without a zero byte, so
        // bob\secret gives 32 + 3 = 35 bytes.
        EXPECT_EQ(m.payload.size(), 32 + std::string(r.prefix).size());
        std::string error;
        const auto q = FakePasswordRequest::parse(m.payload, &error);
        ASSERT_TRUE(q) << error;
        EXPECT_EQ(q->digestHex, r.digest);
        EXPECT_EQ(q->prefix, r.prefix);
        // Without a backslash find returns npos, and npos + 1 wraps round to 0, so substr gives
        // the whole text as the password.
        const std::string password = std::string(r.text).substr(std::string(r.text).find('\\') + 1);
        // An empty string is found at position 0 of every text, so the search below would fail for
        // the rows that have no password.
        if (!password.empty()) {
            EXPECT_EQ(bytesText(m.payload).find(password), std::string::npos);
        }
    }
}
