// The "GET CLIENT STATE" document: its printed layout, the attributes of the
// connection and device elements in their order, the autoUse word, and texts
// from servers that need escaping, read back with an XML parser.

#include "ServerTableFixture.h"

#include "app/ClientStateXml.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <string>
#include <tinyxml2.h>
#include <vector>
#include <wx/tokenzr.h>

using namespace table_test;
using tinyxml2::XMLAttribute;
using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace {

// The tests feed connection and device events into a server table, let ClientStateXml turn that
// table and a test application into text, and check either the raw text or the elements parsed
// back from it. The table supplies the servers and their devices, while the application supplies
// the address in "ip" and the settings behind "autoUse". A device event is built from its
// connection event, so the connection is made and applied first. The time conversion is checked on
// its own, without a table.
constexpr std::int32_t kLoggedIn = 3;

// The order is part of the check, because the whole list is compared with the names as parsed. An
// attribute that is added, dropped or moved in the connection element needs the same change here.
const std::vector<std::string> kConnectionAttributes = {"connectionId",
                                                        "secure",
                                                        "serverMajor",
                                                        "serverMinor",
                                                        "serverRevision",
                                                        "remoteAdmin",
                                                        "serverName",
                                                        "interfaceName",
                                                        "hostname",
                                                        "serverSerial",
                                                        "state",
                                                        "connectedTime",
                                                        "host",
                                                        "port",
                                                        "error",
                                                        "uuid",
                                                        "transportId",
                                                        "skyReachEnabled",
                                                        "skyReachAvailable",
                                                        "skyReachId",
                                                        "skyReachPin",
                                                        "skyReachAuthorized",
                                                        "ip"};

// These are the 33 names that a device element carries in every case. The optional "comPortName"
// and the closing "autoUse" are left out, so that a test can append them as its device requires.
const std::vector<std::string> kDeviceAttributes = {"vendor",
                                                    "product",
                                                    "idVendor",
                                                    "idProduct",
                                                    "address",
                                                    "connectionId",
                                                    "state",
                                                    "serverSerial",
                                                    "serverName",
                                                    "serverInterfaceName",
                                                    "deviceSerial",
                                                    "connectionUUID",
                                                    "boundConnectionUUID",
                                                    "boundConnectionIp",
                                                    "boundConnectionIp6",
                                                    "boundClientHostname",
                                                    "nickname",
                                                    "clientId",
                                                    "numConfigurations",
                                                    "numInterfacesInFirstConfiguration",
                                                    "firstInterfaceClass",
                                                    "firstInterfaceSubClass",
                                                    "firstInterfaceProtocol",
                                                    "hideClientInfo",
                                                    "badSerial",
                                                    "parentHubPort",
                                                    "parentHubAddress",
                                                    "parentHubContainerID",
                                                    "parentHubContainerIDPrefix",
                                                    "containerID",
                                                    "containerIDPrefix",
                                                    "numPorts",
                                                    "boundTime"};

// Walks the parser's linked list of attributes, which keeps document order, so comparing the
// result with an expected vector checks order as well as presence. An element without attributes
// gives an empty vector.
std::vector<std::string> attributeNames(const XMLElement* e)
{
    std::vector<std::string> out;
    for (const XMLAttribute* a = e->FirstAttribute(); a; a = a->Next())
        out.push_back(a->Name());
    return out;
}

// Collects direct child elements only, in document order; text and comments between them are
// passed over. The pointers still belong to the parsed document and must not outlive it.
std::vector<const XMLElement*> children(const XMLElement* e)
{
    std::vector<const XMLElement*> out;
    for (const XMLElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement())
        out.push_back(c);
    return out;
}

std::string attr(const XMLElement* e, const char* name)
{
    const char* v = e->Attribute(name);
    // Attribute() gives null for an absent name, and a std::string must not be built from null.
    // The marker also keeps an absent attribute apart from an empty one: "serverInterfaceName" is
    // expected as "", which an absent attribute would not match.
    return v ? v : "<missing>";
}

class ClientStateXmlTest : public EventLoopTest {
protected:
    // Makes a new ClientStateXml on each call, so the text reflects the table and application as
    // they stand at that moment. Changes to either have to come before the call.
    wxString build() { return ClientStateXml(own.table, app).getClientStateXml(); }

    // Parses the document as a program driving the client would.
    const XMLElement* parse(const wxString& text)
    {
        // utf8_str() returns a temporary buffer that is gone after this statement, so the bytes
        // are copied into a member before they are parsed.
        utf8_ = text.utf8_str().data();
        if (doc_.Parse(utf8_.c_str()) != tinyxml2::XML_SUCCESS)
            return nullptr;
        // The root is owned by doc_. Another call of parse() clears that document, so pointers
        // from an earlier call must no longer be used. Malformed text has already returned null
        // above, which callers check before they go on.
        return doc_.RootElement();
    }

    OwnTable own;
    TestApplication app;

private:
    std::string utf8_;
    XMLDocument doc_;
};

TEST_F(ClientStateXmlTest, EmptyTableGivesTheRootClosedOnItself)
{
    // Compares the entire text, so a declaration, a blank or a missing final newline would also
    // fail here. With nothing applied to the table, no separate closing tag is written.
    EXPECT_EQ(build(), "<state/>\n");
}

TEST_F(ClientStateXmlTest, LayoutIsIndentedFourBlanksPerLevelWithoutDeclaration)
{
    const ConnectionEvent c = connection(1, kLoggedIn);
    own.table.applyConnectionEvent(c);
    own.table.applyDeviceEvent(device(c, 5, 1));
    const wxString text = build();

    ASSERT_TRUE(text.StartsWith("<state>\n")) << text;
    ASSERT_TRUE(text.EndsWith("</state>\n")) << text;
    std::vector<wxString> lines;
    // With a delimiter that is white space, the tokenizer's default mode returns no empty tokens.
    // The newline at the end of the document therefore adds no seventh entry, and the count below
    // covers lines with text.
    wxStringTokenizer t(text, "\n");
    while (t.HasMoreTokens())
        lines.push_back(t.GetNextToken());
    // Stops the test when the count differs, since the checks below index entries 0 to 5 directly.
    // The six are the root's two tags, the server's two tags, one connection and one device.
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "<state>");
    EXPECT_EQ(lines[1], "    <server>");
    EXPECT_TRUE(lines[2].StartsWith("        <connection connectionId=\"1\" secure=\"false\" ")) << lines[2];
    // The address is empty because this test never calls setConnectionIp() on the application. The
    // attribute is still written, as the last one of the connection.
    EXPECT_TRUE(lines[2].EndsWith(" ip=\"\"/>")) << lines[2];
    EXPECT_TRUE(lines[3].StartsWith("        <device vendor=\"Maker\" product=\"USB Disk\" ")) << lines[3];
    EXPECT_TRUE(lines[3].EndsWith(" autoUse=\"not-set\"/>")) << lines[3];
    EXPECT_EQ(lines[4], "    </server>");
    EXPECT_EQ(lines[5], "</state>");
}

TEST_F(ClientStateXmlTest, ServersCarryTheirConnectionThenTheirDevicesWithoutHubs)
{
    const ConnectionEvent a = connection(1, kLoggedIn, "alpha", "ha");
    const ConnectionEvent b = connection(2, kLoggedIn, "beta", "hb");
    own.table.applyConnectionEvent(a);
    own.table.applyConnectionEvent(b);
    DeviceEvent hub = device(a, 1, 1, 0, "Hub");
    // Class 9 is the hub class of the USB standard. This device is applied like the others, yet
    // the counts below leave no room for it: server "alpha" has three parts, namely its connection
    // and two devices.
    hub.firstInterfaceClass = 9;
    own.table.applyDeviceEvent(hub);
    own.table.applyDeviceEvent(device(a, 2, 1, 0, "Behind the hub"));
    // Applied after "Behind the hub", and so expected ahead of it in the output. Swapping the two
    // calls would swap the expected positions below.
    own.table.applyDeviceEvent(device(a, 3, 3, 1, "Second"));

    const XMLElement* root = parse(build());
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->Name(), "state");
    EXPECT_EQ(root->FirstAttribute(), nullptr);
    const auto servers = children(root);
    ASSERT_EQ(servers.size(), 2u);
    for (const XMLElement* server : servers) {
        EXPECT_STREQ(server->Name(), "server");
        EXPECT_EQ(server->FirstAttribute(), nullptr);
        const auto parts = children(server);
        ASSERT_FALSE(parts.empty());
        EXPECT_STREQ(parts[0]->Name(), "connection");
        // The servers are told apart by name and not by position, so this test does not depend on
        // the order in which the table lists them.
        if (attr(parts[0], "serverName") == "beta") {
            EXPECT_EQ(parts.size(), 1u); // a server without devices
            continue;
        }
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_STREQ(parts[1]->Name(), "device");
        EXPECT_EQ(attr(parts[1], "product"), "Second"); // newest first
        EXPECT_EQ(attr(parts[2], "product"), "Behind the hub");
        // A device holds its data in attributes alone, without nested elements or text.
        EXPECT_EQ(parts[1]->FirstChild(), nullptr);
    }
}

TEST_F(ClientStateXmlTest, ConnectionAttributesInOrderAndFormat)
{
    // 65535 is the largest value of an unsigned 16-bit number; a signed 16-bit conversion would
    // print it as -1. The remaining arguments come back below as "serverName", "hostname", "host"
    // and "port".
    ConnectionEvent c = connection(65535, kLoggedIn, "office", "hub1", "192.0.2.1", 7574);
    c.secure = true;
    c.serverMajor = 255;
    c.serverMinor = 0;
    c.serverRevision = 7;
    c.remoteAdmin = true;
    c.interfaceName = "eth0";
    c.connectedTime = 1709647629; // local-time count of 2024-03-05 14:07:09
    c.error = false;
    c.uuid.fill(0);
    // Sixteen bytes of 0xFF are 128 one bits. Base64 takes six at a time, giving 21 times "/" and
    // two bits left over; padded to 110000, which is 48, they give "w", and "==" fills the last
    // group.
    c.transportId.fill(0xFF);
    c.skyReachEnabled = true;
    c.skyReachAvailable = false;
    c.skyReachId.fill(0);
    c.skyReachPin = {0, 0, 0, 0};
    // All bits are set, so the expected 4294967295 shows that the value is printed as an unsigned
    // 32-bit number and not as -1.
    c.skyReachAuthorized = -1;
    own.table.applyConnectionEvent(c);
    // The address is not part of the connection event. It is stored in the application under the
    // connection's id, so the id here has to equal the one given to connection() above.
    app.setConnectionIp(65535, "2001:db8::7");

    const XMLElement* root = parse(build());
    ASSERT_NE(root, nullptr);
    const XMLElement* e = root->FirstChildElement("server")->FirstChildElement("connection");
    ASSERT_NE(e, nullptr);
    // Checks names and order as one list; the loop further down then looks the values up by name,
    // so a wrong value is reported with the attribute it belongs to.
    EXPECT_EQ(attributeNames(e), kConnectionAttributes);
    const std::vector<std::pair<const char*, const char*>> values = {
        {"connectionId", "65535"},
        {"secure", "true"},
        {"serverMajor", "255"},
        {"serverMinor", "0"},
        {"serverRevision", "7"},
        {"remoteAdmin", "true"},
        {"serverName", "office"},
        {"interfaceName", "eth0"},
        {"hostname", "hub1"},
        {"serverSerial", "SERIAL65535"},
        {"state", "3"},
        {"connectedTime", "2024-03-05T14:07:09"},
        {"host", "192.0.2.1"},
        {"port", "7574"},
        {"error", "false"},
        {"uuid", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"transportId", "/////////////////////w=="},
        {"skyReachEnabled", "true"},
        {"skyReachAvailable", "false"},
        {"skyReachId", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"skyReachPin", "AAAAAA=="},
        {"skyReachAuthorized", "4294967295"},
        {"ip", "2001:db8::7"},
    };
    for (const auto& [name, value] : values)
        EXPECT_EQ(attr(e, name), value) << name;
}

TEST_F(ClientStateXmlTest, ConnectedTimeOfZeroAndOtherCounts)
{
    // Zero is printed as the start of the epoch, not as an empty text. The count is turned into a
    // date without a time zone shift: 86399 is one second short of a day and must give 23:59:59 on
    // the same date.
    EXPECT_EQ(ClientStateXml::connectedTimeText(0), "1970-01-01T00:00:00");
    EXPECT_EQ(ClientStateXml::connectedTimeText(1709647629), "2024-03-05T14:07:09");
    EXPECT_EQ(ClientStateXml::connectedTimeText(86399), "1970-01-01T23:59:59");
}

TEST_F(ClientStateXmlTest, DeviceAttributesInOrderWithAndWithoutComPortName)
{
    const ConnectionEvent c = connection(2, kLoggedIn);
    own.table.applyConnectionEvent(c);
    DeviceEvent d = device(c, 4000000000u, 3, 1, "Modem");
    d.deviceSerial = "SN1";
    d.boundConnectionIp = {192, 0, 2, 9};
    d.boundConnectionIp6.fill(0);
    d.boundClientHostname = "me.local";
    d.nickname = "nick";
    d.numConfigurations = 1;
    d.numInterfacesInFirstConfiguration = 2;
    d.firstInterfaceClass = 2;
    d.firstInterfaceSubClass = 3;
    d.firstInterfaceProtocol = 4;
    d.hideClientInfo = true;
    d.parentHubPort = 5;
    d.parentHubAddress = 6;
    d.parentHubContainerIDPrefix = 7;
    d.containerIDPrefix = 8;
    d.numPorts = 9;
    d.boundTime = "2024-01-01 10:00:00";
    own.table.applyDeviceEvent(d);
    own.table.applyDeviceEvent(device(c, 1, 1, 0, "Plain"));
    own.record(2)->osDeviceNames[4000000000u] = "ttyACM0,ttyACM1";

    const XMLElement* root = parse(build());
    ASSERT_NE(root, nullptr);
    const auto parts = children(root->FirstChildElement("server"));
    ASSERT_EQ(parts.size(), 3u);
    const XMLElement* plain = parts[1];
    const XMLElement* modem = parts[2];

    std::vector<std::string> withName = kDeviceAttributes;
    withName.push_back("comPortName");
    withName.push_back("autoUse");
    EXPECT_EQ(attributeNames(modem), withName);
    std::vector<std::string> without = kDeviceAttributes;
    without.push_back("autoUse");
    EXPECT_EQ(attributeNames(plain), without);
    EXPECT_EQ(attributeNames(plain)[33], "autoUse");

    const std::vector<std::pair<const char*, const char*>> values = {
        {"vendor", "Maker"},
        {"product", "Modem"},
        {"idVendor", "1027"},
        {"idProduct", "24577"},
        {"address", "4000000000"},
        {"connectionId", "2"},
        {"state", "3"},
        {"serverSerial", "SERIAL2"},
        {"serverName", "office"},
        {"serverInterfaceName", ""},
        {"deviceSerial", "SN1"},
        {"connectionUUID", "oqKioqKioqKioqKioqKiog=="},
        {"boundConnectionUUID", "oqKioqKioqKioqKioqKiog=="},
        {"boundConnectionIp", "wAACCQ=="},
        {"boundConnectionIp6", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"boundClientHostname", "me.local"},
        {"nickname", "nick"},
        {"clientId", "me"},
        {"numConfigurations", "1"},
        {"numInterfacesInFirstConfiguration", "2"},
        {"firstInterfaceClass", "2"},
        {"firstInterfaceSubClass", "3"},
        {"firstInterfaceProtocol", "4"},
        {"hideClientInfo", "true"},
        {"badSerial", "false"},
        {"parentHubPort", "5"},
        {"parentHubAddress", "6"},
        {"parentHubContainerID", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"parentHubContainerIDPrefix", "7"},
        {"containerID", "AAAAAAAAAAAAAAAAAAAAAA=="},
        {"containerIDPrefix", "8"},
        {"numPorts", "9"},
        {"boundTime", "2024-01-01 10:00:00"},
        {"comPortName", "ttyACM0,ttyACM1"},
        {"autoUse", "not-set"},
    };
    for (const auto& [name, value] : values)
        EXPECT_EQ(attr(modem, name), value) << name;
}

TEST_F(ClientStateXmlTest, AutoUseWordIsTheFirstRuleThatIsOn)
{
    const ConnectionEvent c = connection(1, kLoggedIn);
    // 65537 does not fit into 16 bits and would be cut to 1. The keys below that end in the
    // address would then no longer match.
    const DeviceEvent d = device(c, 65537, 1);
    const wxString k = c.serverSerial;
    // Keys start with the server's serial. The device keys add the product id before the vendor
    // id, 24577 and then 1027, and the port key has the address alone. The numbers are decimal, as
    // in the document.
    const wxString all = "/AutoShare/All", server = "/AutoShare/" + k,
                   devicePort = "/AutoShare/" + k + ".24577.1027.65537", dev = "/AutoShare/" + k + ".24577.1027",
                   port = "/AutoShare/" + k + ".65537";
    // The rows run from the widest rule to the narrowest, and several also switch on later rules
    // to show that the earlier one wins. "0" counts as off, so the third row falls through to
    // "server". The last row shows that only the exact text "1" switches a rule on: "true", "yes"
    // and " 1" do not.
    const struct {
        std::vector<std::pair<wxString, wxString>> settings;
        const char* word;
    } cases[] = {
        {{}, "not-set"},
        {{{all, "1"}, {devicePort, "1"}}, "all"},
        {{{all, "0"}, {server, "1"}, {port, "1"}}, "server"},
        {{{devicePort, "1"}, {dev, "1"}, {port, "1"}}, "devicePort"},
        {{{dev, "1"}, {port, "1"}}, "device"},
        {{{port, "1"}}, "port"},
        {{{all, "true"}, {server, "yes"}, {port, " 1"}}, "not-set"},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.word);
        // Each row gets its own table and application, so a setting from one row cannot decide the
        // word of the next.
        OwnTable fresh;
        TestApplication settings;
        fresh.table.applyConnectionEvent(c);
        fresh.table.applyDeviceEvent(d);
        for (const auto& [key, value] : r.settings)
            settings.presetString(key, value);
        XMLDocument doc;
        ASSERT_EQ(doc.Parse(ClientStateXml(fresh.table, settings).getClientStateXml().utf8_str().data()),
                  tinyxml2::XML_SUCCESS);
        const XMLElement* e = doc.RootElement()->FirstChildElement("server")->FirstChildElement("device");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(attr(e, "autoUse"), r.word);
    }
}

TEST_F(ClientStateXmlTest, ServerTextsAreEscapedAndReadBackUnchanged)
{
    const wxString hostileName = wxString::FromUTF8("a\"b&c<d>e'f &amp; \xC3\xBC\xE2\x9C\x93 \xF0\x9F\x94\x8C");
    const wxString hostileNick = wxString::FromUTF8("\"/><evil x=\"1\"/><device a=\"");
    ConnectionEvent c = connection(1, kLoggedIn, hostileName, "h<1>");
    own.table.applyConnectionEvent(c);
    DeviceEvent d = device(c, 5, 3, 2, wxString::FromUTF8("Ger\xC3\xA4t & Co"));
    d.nickname = hostileNick;
    d.clientId = "<script>";
    own.table.applyDeviceEvent(d);
    own.record(1)->osDeviceNames[5] = "tty'&'";

    const wxString text = build();
    // Escaped with the predefined entities; other UTF-8 bytes as they are.
    EXPECT_NE(text.Find(wxString::FromUTF8(
                  "serverName=\"a&quot;b&amp;c&lt;d&gt;e&apos;f &amp;amp; \xC3\xBC\xE2\x9C\x93 \xF0\x9F\x94\x8C\"")),
              wxNOT_FOUND)
        << text;
    EXPECT_EQ(text.Find("<evil"), wxNOT_FOUND);

    const XMLElement* root = parse(text);
    ASSERT_NE(root, nullptr);
    const auto servers = children(root);
    ASSERT_EQ(servers.size(), 1u);
    const auto parts = children(servers[0]);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(wxString::FromUTF8(attr(parts[0], "serverName").c_str()), hostileName);
    EXPECT_EQ(attr(parts[0], "hostname"), "h<1>");
    EXPECT_EQ(wxString::FromUTF8(attr(parts[1], "nickname").c_str()), hostileNick);
    EXPECT_EQ(wxString::FromUTF8(attr(parts[1], "serverName").c_str()), hostileName);
    EXPECT_EQ(wxString::FromUTF8(attr(parts[1], "product").c_str()), wxString::FromUTF8("Ger\xC3\xA4t & Co"));
    EXPECT_EQ(attr(parts[1], "clientId"), "<script>");
    EXPECT_EQ(attr(parts[1], "comPortName"), "tty'&'");
    EXPECT_EQ(attributeNames(parts[1]).size(), kDeviceAttributes.size() + 2);
}

} // namespace
