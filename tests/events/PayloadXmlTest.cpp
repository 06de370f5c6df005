// The XML form of the serialisable payloads: the exact text written, round
// trips with edge values, the number forms as read, text with entities and
// non-ASCII characters in the C locale, missing attributes and bad XML.

#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "events/PayloadXml.h"
#include "events/Payloads.h"

namespace {

// Non-ASCII text built from UTF-8 bytes, so that it does not depend on the
// locale the test runs in.
wxString utf8(const char* s)
{
    // FromUTF8 gives an empty string for invalid bytes, so a mistyped literal would quietly turn a
    // test into one about empty text.
    return wxString::FromUTF8(s);
}

// Writes in and reads the text into a default-built T, which the caller compares with the
// original. eventId goes into the text but is not part of what is compared. A failed read is
// reported here and out is still returned, so the comparison that follows may fail too.
template <class T> T roundTrip(const T& in, std::int32_t eventId)
{
    T out;
    EXPECT_TRUE(out.deserialize(in.serialize(eventId)));
    return out;
}

TEST(PayloadXml, WritesOneElementWithEventIdFirstAndALineFeed)
{
    HostPortPayload hp;
    hp.host = "a";
    hp.port = 1;
    EXPECT_EQ(hp.serialize(21), "<HostPortPayload eventId=\"21\" host=\"a\" port=\"1\"/>\n");

    QualifiedAddressPayload q;
    // The largest values of 32 and 16 bits. Formatting the address as a signed number would write
    // -1 here.
    q.address = 0xFFFFFFFFu;
    q.connectionId = 0xFFFF;
    EXPECT_EQ(q.serialize(57),
              "<QualifiedAddressPayload eventId=\"57\" address=\"4294967295\" connectionId=\"65535\"/>\n");
    EXPECT_EQ(roundTrip(q, 57), q);

    // The event id is written as a signed number, and an empty string still gets its attribute.
    EXPECT_EQ(StringPayload().serialize(-1), "<StringPayload eventId=\"-1\" string=\"\"/>\n");

    // Set in the opposite order to the text: the order of attributes comes from the class, not
    // from the assignments. The flag is written as the word "true".
    ToggleSkyReachPayload sky;
    sky.on = true;
    sky.serverSerial = "S1";
    EXPECT_EQ(sky.serialize(94), "<ToggleSkyReachPayload eventId=\"94\" serverSerial=\"S1\" on=\"true\"/>\n");
    EXPECT_EQ(roundTrip(sky, 94), sky);
}

TEST(PayloadXml, WritesAttributesInTheirOrder)
{
    // The fields get different values, so two attributes that changed places would show in the
    // text.
    ToggleAutoUsePayload t;
    t.serverSerial = "s";
    t.serverName = "n";
    t.serverInterfaceName = "i";
    t.idProduct = 2;
    t.idVendor = 3;
    t.address = 4;
    t.connectionId = 5;
    t.state = 6;
    EXPECT_EQ(t.serialize(49), "<ToggleAutoUsePayload eventId=\"49\" serverSerial=\"s\" serverName=\"n\" "
                               "serverInterfaceName=\"i\" idProduct=\"2\" idVendor=\"3\" address=\"4\" "
                               "connectionId=\"5\" state=\"6\"/>\n");
    // Zero, empty and false fields are written out and not left away, so the element names every
    // field even for a payload without data.
    IgnoreDevicePayload ig;
    ig.qualifyBySerial = false;
    EXPECT_EQ(ig.serialize(72), "<IgnoreDevicePayload eventId=\"72\" idVendor=\"0\" idProduct=\"0\" "
                                "connectionId=\"0\" deviceSerial=\"\" qualifyBySerial=\"false\"/>\n");
    SendToGadgetPayload g;
    g.myConnectionId = 1;
    g.targetConnectionId = 2;
    EXPECT_EQ(g.serialize(154),
              "<SendToGadgetPayload eventId=\"154\" address=\"0\" myConnectionId=\"1\" targetConnectionId=\"2\"/>\n");
}

TEST(PayloadXml, EveryClassRoundTripsAtZeroAndAtItsLimits)
{
    // Holds the characters that need escaping in an attribute, including both kinds of quote, and
    // UTF-8 sequences of two bytes (ü), three bytes (日) and four bytes (the last character).
    const wxString text = utf8("Grüße \"quoted\" & 'single' <tag> 日本 ✓ \xF0\x9F\x98\x80");

    EXPECT_EQ(roundTrip(HostPortPayload(), 0), HostPortPayload());
    HostPortPayload hp;
    hp.host = text;
    // -2147483648 has no positive counterpart in 32 bits, so a reader that collects the digits in
    // an int32_t and negates at the end would overflow.
    hp.port = INT32_MIN;
    EXPECT_EQ(roundTrip(hp, 21), hp);
    hp.port = INT32_MAX;
    EXPECT_EQ(roundTrip(hp, 21), hp);

    StringPayload sp;
    sp.string = text;
    EXPECT_EQ(roundTrip(sp, 23), sp);

    AddressConnIdStringPayload acs;
    acs.address = UINT32_MAX;
    acs.connectionId = UINT16_MAX;
    acs.string = text;
    EXPECT_EQ(roundTrip(acs, 83), acs);
    EXPECT_EQ(roundTrip(AddressConnIdStringPayload(), 83), AddressConnIdStringPayload());

    ReversePayload rp;
    rp.serverSerial = text;
    rp.clientHost = "::1";
    // 4294967295 does not fit a signed 32-bit number. It comes back because the reader wraps and
    // the bits are then taken as unsigned.
    rp.clientPort = UINT32_MAX;
    EXPECT_EQ(roundTrip(rp, 74), rp);

    ToggleAutoUsePayload t;
    t.serverSerial = text;
    t.serverName = text;
    t.serverInterfaceName = "eth0";
    t.idProduct = UINT16_MAX;
    t.idVendor = UINT16_MAX;
    t.address = UINT32_MAX;
    t.connectionId = UINT16_MAX;
    t.state = UINT8_MAX;
    EXPECT_EQ(roundTrip(t, 50), t);

    IgnoreDevicePayload ig;
    ig.idVendor = UINT16_MAX;
    ig.idProduct = 1;
    ig.connectionId = UINT16_MAX;
    ig.deviceSerial = text;
    ig.qualifyBySerial = true;
    EXPECT_EQ(roundTrip(ig, 72), ig);

    RenameServerPayload rn;
    rn.serverSerial = "S";
    rn.serverName = text;
    EXPECT_EQ(roundTrip(rn, 18), rn);

    SetDeviceNicknamePayload nick;
    nick.address = UINT32_MAX;
    nick.connectionId = UINT16_MAX;
    nick.idVendor = UINT16_MAX;
    nick.idProduct = UINT16_MAX;
    nick.deviceSerial = text;
    nick.nickname = text;
    EXPECT_EQ(roundTrip(nick, 25), nick);

    // Covers the default value only; the first test takes this class through with the flag set.
    EXPECT_EQ(roundTrip(ToggleSkyReachPayload(), 94), ToggleSkyReachPayload());

    SendToGadgetPayload g;
    g.address = UINT32_MAX;
    g.myConnectionId = UINT16_MAX;
    g.targetConnectionId = UINT16_MAX;
    EXPECT_EQ(roundTrip(g, 154), g);
}

TEST(PayloadXml, TextIsWrittenWithTheFiveEntitiesAndReadBack)
{
    StringPayload sp;
    sp.string = "a&b<c>d\"e'f";
    const wxString xml = sp.serialize(62);
    EXPECT_EQ(xml, "<StringPayload eventId=\"62\" string=\"a&amp;b&lt;c&gt;d&quot;e&apos;f\"/>\n");
    EXPECT_EQ(roundTrip(sp, 62), sp);

    // The reader also takes numeric references, decimal and hexadecimal, which the text written
    // above does not use: &#65; is "A" and &#x263A; is the character with the UTF-8 bytes E2 98
    // BA.
    StringPayload ref;
    ASSERT_TRUE(ref.deserialize("<StringPayload string=\"&#65;&#x263A;&lt;\"/>"));
    EXPECT_EQ(ref.string, utf8("A\xE2\x98\xBA<"));
}

TEST(PayloadXml, NonAsciiTextSurvivesInTheCLocale)
{
    // setlocale returns a pointer into storage that a later call may overwrite, so the name is
    // copied before the locale changes.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    // In the "C" locale a conversion through the current locale cannot carry these characters, so
    // writing and reading have to use Unicode or UTF-8 throughout.
    std::setlocale(LC_ALL, "C");
    SetDeviceNicknamePayload in;
    in.nickname = utf8("Ünïcödé — 日本語 \xF0\x9F\x98\x80");
    in.deviceSerial = utf8("Серийный");
    const wxString xml = in.serialize(25);
    const std::string bytes(xml.utf8_str());
    SetDeviceNicknamePayload out;
    // The result is kept and checked later. An ASSERT at this point could leave the test with the
    // "C" locale still set for the whole process.
    const bool ok = out.deserialize(xml);
    std::setlocale(LC_ALL, saved.c_str());

    // C3 9C is "Ü" and C3 AF is "ï": the characters stand in the XML as themselves and not as
    // numeric references.
    EXPECT_NE(bytes.find("\xC3\x9Cn\xC3\xAF"), std::string::npos) << bytes;
    ASSERT_TRUE(ok);
    EXPECT_EQ(out, in);
}

TEST(PayloadXml, AddressReadsLikeWcstoulWithin32Bits)
{
    struct Case {
        const char* value;
        std::uint32_t expected;
    };
    // A minus sign negates modulo 2^32: "-4294967295" gives 4294967296 - 4294967295 = 1. The long
    // row of nines gives 0, where wcstoul itself would return its maximum. The base is 10, so
    // "0x10" stops at the "x" and gives 0. Tab, line feed and carriage return are written as
    // references because an XML reader turns the bare characters into blanks.
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"007", 7},
        {"12abc", 12},
        {"  42", 42},
        {"&#9;&#10;&#13;5", 5},
        {"+9", 9},
        {"-1", 4294967295u},
        {"-4294967295", 1},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"-4294967296", 0},
        {"99999999999999999999999999", 0},
        {"abc", 0},
        {"", 0},
        {"-", 0},
        {"- 5", 0},
        {"--5", 0},
        {"0x10", 0},
    };
    for (const Case& c : cases) {
        QualifiedAddressPayload q;
        ASSERT_TRUE(q.deserialize(wxString::Format("<QualifiedAddressPayload address=\"%s\"/>", c.value)));
        EXPECT_EQ(q.address, c.expected) << c.value;
    }
    // A null pointer is accepted and reads as 0, like an empty text.
    EXPECT_EQ(PayloadXml::parseAddress(nullptr), 0u);
}

TEST(PayloadXml, OtherNumbersReadLikeAtoiModulo32BitsAndKeepTheirLowBits)
{
    // One text with the value expected from it in a 16-bit, an 8-bit, a signed and an unsigned
    // 32-bit field.
    struct Case {
        const char* value;
        std::uint16_t connectionId;
        std::uint8_t state;
        std::int32_t port;
        std::uint32_t clientPort;
    };
    // The number is first reduced modulo 2^32, then cut to the width of the field. 70000 is
    // 0x11170, so connectionId gets 0x1170 = 4464 and state gets 0x70 = 112. 99999999999 - 23 *
    // 4294967296 = 1215752191, where an address would not wrap in this way but read as 0 once it
    // is far too large. -2147483649 + 4294967296 = 2147483647, which is INT32_MAX.
    const Case cases[] = {
        {"0", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0},
        {"65535", 65535, 255, 65535, 65535},
        {"65536", 0, 0, 65536, 65536},
        {"65537", 1, 1, 65537, 65537},
        {"257", 257, 1, 257, 257},
        {"-1", 65535, 255, -1, 4294967295u},
        {"70000abc", 4464, 112, 70000, 70000},
        {" \t+3", 3, 3, 3, 3},
        {"2147483648", 0, 0, INT32_MIN, 2147483648u},
        {"4294967296", 0, 0, 0, 0},
        {"4294967297", 1, 1, 1, 1},
        {"99999999999", 0xE7FF, 0xFF, 1215752191, 1215752191u},
        {"-2147483649", 0xFFFF, 0xFF, INT32_MAX, 2147483647u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ToggleAutoUsePayload t;
        // The element can be called "x" for each of the three classes, because deserialize does
        // not look at the name.
        ASSERT_TRUE(t.deserialize(wxString::Format("<x connectionId=\"%s\" state=\"%s\"/>", c.value, c.value)));
        EXPECT_EQ(t.connectionId, c.connectionId);
        EXPECT_EQ(t.state, c.state);
        HostPortPayload hp;
        ASSERT_TRUE(hp.deserialize(wxString::Format("<x port=\"%s\"/>", c.value)));
        EXPECT_EQ(hp.port, c.port);
        ReversePayload rp;
        ASSERT_TRUE(rp.deserialize(wxString::Format("<x clientPort=\"%s\"/>", c.value)));
        EXPECT_EQ(rp.clientPort, c.clientPort);
    }
    EXPECT_EQ(PayloadXml::parseAtoi(nullptr), 0u);
}

TEST(PayloadXml, BooleanIsTrueOnlyForTrue)
{
    for (const char* v : {"TRUE", "True", "1", "yes", " true", "true ", ""}) {
        IgnoreDevicePayload ig;
        // Set to true first, so a false afterwards proves that the attribute was read and not
        // merely skipped.
        ig.qualifyBySerial = true;
        ASSERT_TRUE(ig.deserialize(wxString::Format("<x qualifyBySerial=\"%s\"/>", v)));
        EXPECT_FALSE(ig.qualifyBySerial) << v;
        ToggleSkyReachPayload sky;
        ASSERT_TRUE(sky.deserialize(wxString::Format("<x on=\"%s\"/>", v)));
        EXPECT_FALSE(sky.on) << v;
    }
    ToggleSkyReachPayload sky;
    ASSERT_TRUE(sky.deserialize("<x on=\"true\"/>"));
    EXPECT_TRUE(sky.on);
}

TEST(PayloadXml, MissingAttributesClearWhatThePayloadHeld)
{
    QualifiedAddressPayload q;
    q.address = 5;
    q.connectionId = 6;
    ASSERT_TRUE(q.deserialize("<QualifiedAddressPayload/>"));
    // Equality with a fresh payload shows that no field kept its old value, so one object can be
    // read into repeatedly.
    EXPECT_EQ(q, QualifiedAddressPayload());

    SetDeviceNicknamePayload nick;
    nick.nickname = "old";
    nick.address = 3;
    // address is replaced by 4, while nickname, which the text does not have, becomes empty
    // instead of staying "old".
    ASSERT_TRUE(nick.deserialize("<SetDeviceNicknamePayload eventId=\"25\" address=\"4\"/>"));
    EXPECT_TRUE(nick.nickname.empty());
    EXPECT_EQ(nick.address, 4u);
}

TEST(PayloadXml, ElementNameAndUnknownAttributesAreNotLookedAt)
{
    HostPortPayload hp;
    // Choosing the class by element name is left to the caller; deserialize takes the attributes
    // it knows and passes over eventId and extra.
    ASSERT_TRUE(hp.deserialize("<SomethingElse eventId=\"3\" host=\"h\" port=\"7575\" extra=\"x\"/>"));
    EXPECT_EQ(hp.host, "h");
    EXPECT_EQ(hp.port, 7575);
    // Attribute names are matched exactly, letter case included.
    ASSERT_TRUE(hp.deserialize("<HostPortPayload Host=\"h\" PORT=\"1\"/>"));
    // hp still held "h" and 7575 from the read above, so these checks also show that attributes in
    // the wrong letter case count as missing.
    EXPECT_TRUE(hp.host.empty());
    EXPECT_EQ(hp.port, 0);
}

TEST(PayloadXml, BadXmlFailsAndLeavesThePayloadAsItWas)
{
    // Texts without an element, elements left open or closed by another name, bare text, a wrong
    // closing quote and repeated attributes. The row with <root> has its repeated attribute in an
    // inner element, so the check has to cover the whole text and not just the element whose
    // attributes are used.
    const char* bad[] = {
        "",
        "   \n\t ",
        "<HostPortPayload host=\"h\"",
        "<HostPortPayload host=\"h\">",
        "<HostPortPayload host=\"h\"></Other>",
        "<!-- only a comment -->",
        "<?xml version=\"1.0\"?>",
        "plain letters",
        "<HostPortPayload host=\"a\" host=\"b\"/>",
        "<root><HostPortPayload port=\"1\" port=\"2\"/></root>",
        "<HostPortPayload host='a\"/>",
    };
    for (const char* text : bad) {
        HostPortPayload hp;
        // Unlike a missing attribute, which clears its field, a failed read must not touch the
        // payload. The parse therefore has to succeed before the first field is assigned.
        hp.host = "kept";
        hp.port = 42;
        EXPECT_FALSE(hp.deserialize(wxString::FromUTF8(text))) << text;
        EXPECT_EQ(hp.host, "kept") << text;
        EXPECT_EQ(hp.port, 42) << text;
    }
}

TEST(PayloadXml, DeepNestingFailsWithoutExhaustingTheStack)
{
    // The tags are never closed, so false is right whatever depth the parser allows. What counts
    // is that the call returns at all: a parser with one stack frame per level would go 100000
    // frames deep.
    wxString deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    HostPortPayload hp;
    EXPECT_FALSE(hp.deserialize(deep));
}

TEST(PayloadXml, FirstElementIsTheOneRead)
{
    HostPortPayload hp;
    // The declaration and the comment are passed over. The second element at top level is
    // tolerated, although strict XML allows a single root.
    ASSERT_TRUE(hp.deserialize("<?xml version=\"1.0\"?><!-- c --><A host=\"first\"/><B host=\"second\"/>"));
    EXPECT_EQ(hp.host, "first");
}

} // namespace
