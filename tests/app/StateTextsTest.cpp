// The "SERVER INFO" text and the server and device tree of "LIST", built from
// a table filled the way the thread events fill it, with the auto-use rules
// and peer texts read through a real settings file.

#include "ServerTableFixture.h"

#include "app/StateTexts.h"
#include "lookup/SkyReachAddress.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <vector>
#include <wx/tokenzr.h>

using namespace table_test;

namespace {

// The state printed as "Logged in". The tests below also use 1 for "Connected" and 4 for
// "Connecting".
constexpr std::int32_t kLoggedIn = 3;

class StateTextsTest : public EventLoopTest {
protected:
    void add(const ConnectionEvent& c) { own.table.applyConnectionEvent(c); }
    void add(const DeviceEvent& d) { own.table.applyDeviceEvent(d); }

    // The servers in table order (the order both texts use).
    std::vector<std::uint16_t> tableOrder()
    {
        // Tests take the order from the table itself instead of assuming that the ids come out
        // ascending.
        std::vector<std::uint16_t> ids;
        own.table.readTable([&](const ConnectionStateMap& t) {
            for (const auto& [id, record] : t)
                ids.push_back(id);
        });
        return ids;
    }

    // The caller supplies the current time, so the CONNECTED FOR line can be checked without a
    // real clock.
    wxString info(const wxString& name, std::int64_t now = 5000) { return texts.getServerInfoText(name, now); }
    wxString list() { return texts.getServersAndDevicesText(); }

    // The texts are built from the table and the application, so both must be declared before
    // them. Changes to either one after construction show up in the next text.
    OwnTable own;
    TestApplication app;
    StateTexts texts{own.table, app};
};

// ---- SERVER INFO ----

TEST_F(StateTextsTest, ServerInfoOfAnEmptyTableOrAnUnknownNameIsEmpty)
{
    EXPECT_EQ(info("office"), "");
    add(connection(1, kLoggedIn, "office"));
    // The whole name has to match: a prefix, a trailing space and an empty name all find nothing.
    EXPECT_EQ(info("offic"), "");
    EXPECT_EQ(info("office "), "");
    EXPECT_EQ(info(""), "");
}

TEST_F(StateTextsTest, ServerInfoOfATlsServerWithRendezvousEnabled)
{
    ConnectionEvent c = connection(7, kLoggedIn, "Office", "hub1", "hub1.example", 7574);
    c.serverMajor = 6;
    c.serverMinor = 0;
    c.serverRevision = 255;
    c.secure = true;
    // With the lookup at 5000 this gives 5000 - 4958 = 42 seconds.
    c.connectedTime = 4958;
    c.interfaceName = "eth0";
    c.serverSerial = "S-123";
    c.skyReachAvailable = true;
    c.skyReachEnabled = true;
    // In the expected line each leading zero byte appears as a 1, fifteen of them here. The byte
    // 58 needs two digits and gives "21", while 57 in the PIN still fits one and gives "z".
    c.skyReachId.fill(0);
    c.skyReachId[15] = 58;
    c.skyReachPin = {0, 0, 0, 57};
    add(c);
    // Both values are kept by the application under connection id 7, not in the event. They fill
    // the two pairs of parentheses on the ADDRESS line, the peer text first.
    app.setSSLPeerInfo(7, "CN=hub1, O=Example");
    app.setConnectionIp(7, "192.0.2.10");

    // Looked up ignoring case; the rendezvous line ends the text without a line feed.
    EXPECT_EQ(info("oFFICE", 5000), "NAME: Office\n"
                                    "VERSION: 6.0.255\n"
                                    "STATE: Logged in\n"
                                    "ADDRESS: hub1.example (CN=hub1, O=Example) (192.0.2.10)\n"
                                    "PORT: 7574\n"
                                    "CONNECTED FOR: 42 sec\n"
                                    "CONNECTION ID: 7\n"
                                    "INTERFACE: eth0\n"
                                    "SERIAL NUMBER: S-123\n"
                                    "SKYREACH: 11111111111111121-111z");
}

TEST_F(StateTextsTest, ServerInfoLinesForEachStateFlagAndRendezvousForm)
{
    // The flags are combined to show which one decides: enabled without available still reads "not
    // available", so availability is tested first. A secure server gets a second pair of
    // parentheses on its address line, and both pairs stay when there is nothing to put in them.
    const struct {
        const char* what;
        std::int32_t state;
        bool error;
        bool secure;
        bool available;
        bool enabled;
        const char* stateLine;
        const char* addressLine;
        const char* lastLine;
    } cases[] = {
        {"connecting with error", 4, true, false, false, false, "STATE: Connecting (error)\n",
         "ADDRESS: 192.0.2.1 ()\n", "SKYREACH: not available\n"},
        {"connected", 1, false, false, true, false, "STATE: Connected\n", "ADDRESS: 192.0.2.1 ()\n",
         "SKYREACH: not enabled\n"},
        {"logged in", 3, false, false, false, true, "STATE: Logged in\n", "ADDRESS: 192.0.2.1 ()\n",
         "SKYREACH: not available\n"},
        {"TLS without a live connection", 3, true, true, false, false, "STATE: Logged in (error)\n",
         "ADDRESS: 192.0.2.1 () ()\n", "SKYREACH: not available\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A table of its own for each case keeps an earlier server of the same id and name from
        // answering the lookup.
        OwnTable fresh;
        ConnectionEvent c = connection(2, k.state);
        c.error = k.error;
        c.secure = k.secure;
        c.skyReachAvailable = k.available;
        c.skyReachEnabled = k.enabled;
        fresh.table.applyConnectionEvent(c);
        const wxString text = StateTexts(fresh.table, app).getServerInfoText("office", 100);
        EXPECT_NE(text.Find(k.stateLine), wxNOT_FOUND) << text;
        EXPECT_NE(text.Find(k.addressLine), wxNOT_FOUND) << text;
        // These rendezvous lines end with a line feed, unlike the one that shows an id and PIN.
        // Checking the end also proves that nothing follows.
        EXPECT_TRUE(text.EndsWith(k.lastLine)) << text;
        // Not connected yet: no time and no serial.
        EXPECT_NE(text.Find("\nCONNECTED FOR: \n"), wxNOT_FOUND) << text;
        // The line feeds on both sides pin the complete line, so any value after the colon would
        // fail the search.
        EXPECT_NE(text.Find("\nSERIAL NUMBER: \n"), wxNOT_FOUND) << text;
    }
}

TEST_F(StateTextsTest, ConnectedTimeIsTakenIn32BitArithmetic)
{
    ConnectionEvent c = connection(1, kLoggedIn);
    c.connectedTime = 0xFFFFFFF0LL; // 16 seconds before the 32-bit count wraps
    add(c);
    // The connection began 16 seconds before the wrap and the lookup is 4 seconds after it, so the
    // answer is 16 + 4 = 20. In the low 32 bits this is 4 minus 0xFFFFFFF0, which wraps to the
    // same 20.
    EXPECT_NE(info("office", 0x100000004LL).Find("CONNECTED FOR: 20 sec\n"), wxNOT_FOUND);
}

TEST_F(StateTextsTest, TwoServersOfTheSameNameShowTheFirstInTableOrder)
{
    add(connection(1, kLoggedIn, "twin", "h1"));
    add(connection(2, kLoggedIn, "TWIN", "h2"));
    const std::uint16_t first = tableOrder().front();
    // Both names match "Twin" when case is ignored, so the connection id is what tells which
    // server was shown.
    EXPECT_NE(info("Twin").Find(wxString::Format("CONNECTION ID: %u\n", first)), wxNOT_FOUND);
}

// ---- LIST ----

TEST_F(StateTextsTest, ListOfAnEmptyTableIsEmpty)
{
    EXPECT_EQ(list(), "");
}

TEST_F(StateTextsTest, ListShowsTheServerAndItsDevicesWithMarksAndInUseTexts)
{
    ConnectionEvent c = connection(1, kLoggedIn, "office", "hub1", "192.0.2.1", 7575);
    add(c);
    DeviceEvent disk = device(c, 13, 1, 0, "USB Disk");
    add(disk);
    DeviceEvent scanner = device(c, 12, 3, 1, "Flatbed");
    scanner.nickname = "Scanner";
    add(scanner);
    app.presetString(
        wxString::Format("/AutoShare/%s.%d.%d.%u", c.serverSerial, scanner.idProduct, scanner.idVendor, 12u), "1");

    // Devices are listed with the last added first, so Scanner comes before USB Disk although its
    // address is lower. The nickname replaces the product name, and the rule for product, vendor
    // and address 12 gives the star to this device alone.
    EXPECT_EQ(list(), "office (hub1:7575) \n"
                      "  *--> Scanner (hub1.12) (In-use by you)\n"
                      "   --> USB Disk (hub1.13) \n");
}

TEST_F(StateTextsTest, EachRuleMarksTheDevicesItCoversAndOnlyTheServerRuleMarksTheServer)
{
    const ConnectionEvent c = connection(1, kLoggedIn, "office", "hub1");
    // The address 65537 does not fit 16 bits. Cut to that width it would become 1 and miss both
    // the rule keys and the expected text.
    const DeviceEvent d = device(c, 65537, 1);
    const wxString k = c.serverSerial;
    // Keys run from the narrowest rule to the widest: serial, product, vendor and address, then
    // parts of these, then "All". Only the exact value "1" switches a rule on. The server rule
    // stars the server and its device, while "All" stars the device but leaves the server line
    // plain.
    const struct {
        const char* what;
        wxString key;
        const char* value;
        bool deviceMarked;
        bool serverMarked;
    } cases[] = {
        {"no rule", "/AutoShare/Other", "1", false, false},
        {"device at port", "/AutoShare/" + k + ".24577.1027.65537", "1", true, false},
        {"device", "/AutoShare/" + k + ".24577.1027", "1", true, false},
        {"port", "/AutoShare/" + k + ".65537", "1", true, false},
        {"server", "/AutoShare/" + k, "1", true, true},
        {"all", "/AutoShare/All", "1", true, false},
        {"vendor before product is another key", "/AutoShare/" + k + ".1027.24577", "1", false, false},
        {"true is not on", "/AutoShare/All", "true", false, false},
        {"01 is not on", "/AutoShare/" + k, "01", false, false},
        {"0 is off", "/AutoShare/" + k + ".65537", "0", false, false},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.what);
        OwnTable fresh;
        // The settings are new for each case too, since a rule left over from an earlier row would
        // mark the device again.
        TestApplication settings;
        fresh.table.applyConnectionEvent(c);
        fresh.table.applyDeviceEvent(d);
        settings.presetString(r.key, r.value);
        const wxString text = StateTexts(fresh.table, settings).getServersAndDevicesText();
        // An unmarked device gets a space in place of the star so that the arrows stay in one
        // column. An unmarked server gets nothing, which leaves a single space at the end of its
        // line.
        EXPECT_EQ(text, wxString::Format("office (hub1:7575) %s\n  %s--> USB Disk (hub1.65537) \n",
                                         r.serverMarked ? "*" : "", r.deviceMarked ? "*" : " "));
    }
}

TEST_F(StateTextsTest, ServerKeysFollowTheApplicationsQualification)
{
    // Replaces the way the table builds a server's key, so the rule below has to name
    // "office|eth0" instead of the serial number. It is set before the first event is applied.
    own.serverKey = [](const ConnectionEvent& c) { return c.serverName + "|" + c.interfaceName; };
    ConnectionEvent c = connection(1, kLoggedIn, "office", "hub1");
    c.interfaceName = "eth0";
    add(c);
    add(device(c, 5, 1));
    app.presetString("/AutoShare/office|eth0", "1");
    EXPECT_EQ(list(), "office (hub1:7575) *\n  *--> USB Disk (hub1.5) \n");
}

TEST_F(StateTextsTest, InUseTextsNamesPrefixesAndAddressForms)
{
    ConnectionEvent c = connection(1, kLoggedIn, "office", "");
    c.host = "192.0.2.1";
    add(c);

    DeviceEvent other = device(c, 1, 3, 2, "Other's");
    DeviceEvent v6 = device(c, 2, 3, 2, "V6");
    v6.clientId = "bob";
    v6.boundConnectionIp = {0, 0, 0, 0};
    v6.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    DeviceEvent hidden = device(c, 3, 3, 2, "Hidden");
    hidden.hideClientInfo = true;
    DeviceEvent noClientId = device(c, 4, 3, 1, "Quiet");
    noClientId.clientId = ""; // ours, but no client id reported: no text
    DeviceEvent hub = device(c, 5, 1, 0, "Hub");
    hub.firstInterfaceClass = 9;
    DeviceEvent tty = device(c, 0xFFFFFFFF, 3, 1, "Modem");
    for (const DeviceEvent* d : {&other, &v6, &hidden, &noClientId, &hub, &tty})
        add(*d);
    own.record(1)->osDeviceNames[0xFFFFFFFF] = "ttyACM0,ttyACM1";

    // Without a host name the server line shows the address, and devices the
    // 64-bit number connection id * 2^32 + address.
    EXPECT_EQ(list(), "office (192.0.2.1:7575) \n"
                      "   --> (ttyACM0,ttyACM1) Modem (8589934591) (In-use by you)\n"
                      "   --> Quiet (4294967300) \n"
                      "   --> Hidden (4294967299) (In-use by someone)\n"
                      "   --> V6 (4294967298) (In-use by:bob at 2001:db8::1)\n"
                      "   --> Other's (4294967297) (In-use by:alice at 192.0.2.9)\n");
}

TEST_F(StateTextsTest, SeveralServersEachWithTheirOwnDevices)
{
    ConnectionEvent a = connection(1, kLoggedIn, "alpha", "ha");
    ConnectionEvent b = connection(2, 4, "beta", "hb", "198.51.100.2", 7000); // still connecting: listed alike
    ConnectionEvent empty = connection(3, kLoggedIn, "gamma", "hc");
    for (const ConnectionEvent* s : {&a, &b, &empty})
        add(*s);
    add(device(a, 1, 1, 0, "A1"));
    add(device(b, 1, 1, 0, "B1"));
    add(device(b, 2, 1, 0, "B2"));

    wxString expected;
    // The order of the servers comes from the table, but within a server the last added device
    // comes first, so B2 stands before B1. A server without devices still gets its own line.
    for (std::uint16_t id : tableOrder()) {
        if (id == 1)
            expected << "alpha (ha:7575) \n   --> A1 (ha.1) \n";
        else if (id == 2)
            expected << "beta (hb:7000) \n   --> B2 (hb.2) \n   --> B1 (hb.1) \n";
        else
            expected << "gamma (hc:7575) \n";
    }
    EXPECT_EQ(list(), expected);
}

TEST_F(StateTextsTest, ListFieldsEndAtAZeroCharacterAndRuleKeysMatchIgnoringCase)
{
    wxString zero(L"a");
    zero.append(1, wxUniChar(0));
    zero.append(L"b");
    ConnectionEvent a = connection(1, kLoggedIn, "off" + zero, "h" + zero, "192.0.2.1", -5);
    ConnectionEvent b = connection(2, kLoggedIn, wxString::FromUTF8("b\xc3\xa9ta"), wxString::FromUTF8("h\xc3\xa9st"),
                                   "198.51.100.2", 7000);
    b.serverSerial = "Mixed.Case";
    ConnectionEvent c = connection(3, kLoggedIn, "gamma", "", "2001:db8::5", 65535);
    c.serverSerial = "";
    for (const ConnectionEvent* server : {&a, &b, &c})
        add(*server);
    DeviceEvent a1 = device(a, 7, 3, 2, "P" + zero);
    a1.clientId = "cl" + zero;
    DeviceEvent a2 = device(a, 8, 1, 0, "Disk");
    a2.nickname = "Nick" + zero;
    DeviceEvent a3 = device(a, 9, 3, 2, "Other");
    a3.idProduct = 1;
    a3.idVendor = 2;
    DeviceEvent b1 = device(b, 1, 1, 0, wxString::FromUTF8("\xe2\x82\xac uro"));
    DeviceEvent b2 = device(b, 4294967295u, 3, 1, "Max");
    DeviceEvent b3 = device(b, 3, 1, 0, "Port3");
    DeviceEvent c1 = device(c, 2, 3, 2, "V6");
    c1.boundConnectionIp = {0, 0, 0, 0};
    c1.boundConnectionIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    DeviceEvent c2 = device(c, 3, 3, 2, "V4");
    c2.boundConnectionIp = {10, 0, 0, 255};
    DeviceEvent c3 = device(c, 4, 1, 0, "Dev");
    c3.idProduct = 0;
    c3.idVendor = 65535;
    for (const DeviceEvent* d : {&a1, &a2, &a3, &b1, &b2, &b3, &c1, &c2, &c3})
        add(*d);
    own.record(1)->osDeviceNames[8] = "tty" + zero;
    own.record(2)->osDeviceNames[1] = "ttyUSB0";
    app.presetString("/AutoShare/SERIAL1.1.2.9", "1");
    app.presetString("/AutoShare/mixed.case.3", "1");
    app.presetString("/AutoShare/MIXED.CASE.24577.1027", "1");
    app.presetString("/AutoShare/.0.65535", "1"); // the server without serial
    app.presetString("/AutoShare/.2", "1");
    app.presetString("/AutoShare/SERIAL1.8", "true");

    // A host name the C library's encoding cannot take leaves the device
    // address without a host; a "%s" field ends at its first zero character.
    const auto expected = [&](bool serverRule) {
        const wxString mark = serverRule ? "*" : " ";
        wxString text;
        for (std::uint16_t id : tableOrder()) {
            if (id == 1)
                text << "offa (ha:-5) " << (serverRule ? "*" : "") << "\n"
                     << "  *--> Other (ha.9) (In-use by:alice at 192.0.2.9)\n"
                     << "  " << mark << "--> (ttyaNicka (ha.8) \n"
                     << "  " << mark << "--> Pa (ha.7) (In-use by:cla\n";
            else if (id == 2)
                text << wxString::FromUTF8("b\xc3\xa9ta (h\xc3\xa9st:7000) \n") << "  *--> Port3 (.3) \n"
                     << "  *--> Max (.4294967295) (In-use by you)\n"
                     << wxString::FromUTF8("  *--> (ttyUSB0) \xe2\x82\xac uro (.1) \n");
            else
                text << "gamma (2001:db8::5:65535) \n"
                     << "  *--> Dev (12884901892) \n"
                     << "   --> V4 (12884901891) (In-use by:alice at 10.0.0.255)\n"
                     << "  *--> V6 (12884901890) (In-use by:alice at 2001:db8::1)\n";
        }
        return text;
    };
    EXPECT_EQ(list(), expected(false));
    app.presetString("/AutoShare/serial1", "1");
    EXPECT_EQ(list(), expected(true));
}

TEST_F(StateTextsTest, AddressTextCutsLongHostNames)
{
    const wxString longName(wxUniChar('h'), 300);
    // The host name is cut to 255 characters before the dot and the address are added, so a long
    // name can't push the address out of the text.
    EXPECT_EQ(StateTexts::deviceAddressText(longName, 1, 7), wxString(wxUniChar('h'), 255) + ".7");
    EXPECT_EQ(StateTexts::deviceAddressText("hub", 1, 4294967295u), "hub.4294967295");
    // Without a host name the text is 65535 * 4294967296 + 4294967295, the largest value these two
    // numbers can form. It needs 48 bits, so the sum must be done in 64-bit arithmetic.
    EXPECT_EQ(StateTexts::deviceAddressText("", 65535, 4294967295u), "281474976710655");
    EXPECT_EQ(StateTexts::deviceAddressText("", 0, 0), "0");
}

} // namespace
