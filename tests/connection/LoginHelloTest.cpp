// The login and hello layouts on their own: the client id rules, the cut of
// long texts, the hello's length groups (built by the fake server's own
// encoder), texts that are not UTF-8, and the two small messages the
// connection builds itself.

#include "connection/Connection.h"
#include "connection/LoginMessage.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/ServerHello.h"
#include "support/FakeCodec.h"
#include "support/FakeLayouts.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

// The client's block decoded by the fake server's codec.
FakeMessage decodeWithFake(const ProtocolMessage& m)
{
    // A failed decode is only recorded here and the function still returns out, so a caller's own
    // checks run on whatever was decoded. ASSERT_TRUE can't be used because it needs a void
    // function.
    FakeMessage out;
    std::string error;
    EXPECT_TRUE(FakeCodec::decodeMessage(m.bytes(), out, &error)) << error;
    return out;
}

// The rows fix the order of choice: the trimmed setting if anything is left of it, then "android"
// on that platform, then the sudo user, then the login text. A setting of three spaces counts as
// empty, so with sudo user alice the result is "alice (alice)".
TEST(LoginClientId, ChosenFromSettingSudoUserAndLogin)
{
    struct Case {
        const char* setting;
        bool android;
        const char* sudoUser;
        const char* expected;
    } cases[] = {
        {"  lab-client\t ", false, "", "lab-client"},
        {"", false, "alice", "alice (alice)"},
        {"   ", false, "alice", "alice (alice)"},
        {"", false, "", "Full Name (login)"},
        {"", true, "alice", "android"},
        {"set", true, "alice", "set"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoginMessage::chooseClientId(c.setting, c.android, c.sudoUser, "Full Name (login)"),
                  wxString(c.expected))
            << "setting '" << c.setting << "'";
}

TEST(LoginMessageLayout, FieldsAsTheServerDecodesThem)
{
    LoginMessage login;
    login.clientId = wxString(100, 'x');
    login.clientHostName = "workstation";
    login.clientVersion = LoginMessage::parseVersion("6.0.2");
    MessagePtr m = login.build();
    ASSERT_TRUE(m);
    const FakeMessage fake = decodeWithFake(*m);
    EXPECT_EQ(fake.type, kFakeLogin);
    EXPECT_EQ(fake.timeout, 0u);
    EXPECT_EQ(fake.requestId, 0u);
    EXPECT_EQ(fake.address, 0u);
    EXPECT_EQ(fake.context, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(fake.callback, (std::array<std::uint8_t, 8>{}));
    ASSERT_EQ(fake.payload.size(), 132u);
    std::string error;
    auto parsed = FakeLogin::parse(fake.payload, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->clientId, std::string(63, 'x'));
    EXPECT_EQ(parsed->clientIdField[63], 0);
    EXPECT_EQ(parsed->clientHostName, "workstation");
    for (std::size_t i = std::string("workstation").size(); i < 64; ++i)
        ASSERT_EQ(parsed->clientHostNameField[i], 0) << "byte " << i << " behind the text";
    EXPECT_EQ(parsed->version, (std::array<std::uint8_t, 3>{6, 0, 2}));
    EXPECT_EQ(parsed->reserved, 0);
}

TEST(LoginMessageLayout, LongTextIsNotCutInsideACharacter)
{
    // 62 ASCII bytes and a two-byte character: 64 bytes, cut to 62.
    const wxString text = wxString(62, 'a') + wxString::FromUTF8("\xc3\xa9");
    // A cut at 63 would keep the first byte of the two-byte character and send broken UTF-8, so
    // the whole character is dropped.
    EXPECT_EQ(LoginMessage::utf8Prefix(text, 63), std::string(62, 'a'));
    // Five bytes are well under the limit, so the text comes back whole even though it ends in a
    // two-byte character.
    EXPECT_EQ(LoginMessage::utf8Prefix(wxString::FromUTF8("\xc3\xa9t\xc3\xa9"), 63), "\xc3\xa9t\xc3\xa9");
}

// Parts the text doesn't give become zero: "7.1" yields 7, 1, 0, and an empty text yields three
// zeros rather than an error.
TEST(LoginMessageLayout, VersionText)
{
    EXPECT_EQ(LoginMessage::parseVersion("6.0.2"), (std::array<std::uint8_t, 3>{6, 0, 2}));
    EXPECT_EQ(LoginMessage::parseVersion("7.1"), (std::array<std::uint8_t, 3>{7, 1, 0}));
    EXPECT_EQ(LoginMessage::parseVersion(""), (std::array<std::uint8_t, 3>{}));
}

// A full hello from the fake server's encoder, cut to length.
FakeHello fullHello(std::size_t length)
{
    // Each value set here differs from what an unread field holds in ServerHello, so a group that
    // was skipped can be told from one that was read. The negative skyReachAuthorized also shows
    // that its sign survives. The length is only stored here; encode() applies it.
    FakeHello h;
    h.serverName = "Bench Server";
    h.serverSerial = "SER-42";
    h.major = 7;
    h.minor = 3;
    h.revision = 9;
    h.remoteAdmin = true;
    h.hostname = "bench.example";
    h.interfaceName = "eth7";
    h.skyReachAvailable = true;
    h.skyReachEnabled = true;
    h.skyReachId.fill(0xab);
    h.skyReachPin = {1, 2, 3, 4};
    h.skyReachAuthorized = -3;
    h.uaspSupported = true;
    h.payloadLength = length;
    return h;
}

// Most rows sit in pairs around a group's end, one byte short and exact. From the base of 187
// bytes, remote admin adds 1 (188), the host name 256 (444), the interface name 256 (700),
// SkyReach 18 (718), the pin with the authorized value 5 (723) and UASP 1 (724). At 717 the
// SkyReach group is one byte short and must be left out whole. The 900 row shows that extra bytes
// at the end are accepted.
TEST(ServerHelloParse, EachGroupOnlyWhenTheLengthHoldsIt)
{
    struct Case {
        std::size_t length;
        bool remoteAdmin, hostname, interfaceName, skyReach, pin, uasp;
    } cases[] = {
        {187, false, false, false, false, false, false}, {188, true, false, false, false, false, false},
        {443, true, false, false, false, false, false},  {444, true, true, false, false, false, false},
        {700, true, true, true, false, false, false},    {717, true, true, true, false, false, false},
        {718, true, true, true, true, false, false},     {722, true, true, true, true, false, false},
        {723, true, true, true, true, true, false},      {724, true, true, true, true, true, true},
        {900, true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<std::uint8_t> payload = fullHello(c.length).encode();
        ServerHello h;
        ASSERT_TRUE(ServerHello::parse(payload, h));
        EXPECT_EQ(h.protocolVersion, 8);
        EXPECT_EQ(h.serverName, "Bench Server");
        EXPECT_EQ(h.serverSerial, "SER-42");
        // fullHello() leaves the uuid at its default, so a fresh FakeHello supplies the expected
        // value.
        EXPECT_EQ(h.uuid, FakeHello().uuid);
        EXPECT_EQ(h.serverMajor, 7);
        EXPECT_EQ(h.serverMinor, 3);
        EXPECT_EQ(h.serverRevision, 9);
        // The hello sends true, so one column serves for both the presence flag and the value: a
        // group that is absent must leave the value false.
        EXPECT_EQ(h.hasRemoteAdmin, c.remoteAdmin);
        EXPECT_EQ(h.remoteAdmin, c.remoteAdmin);
        EXPECT_EQ(h.hasHostname, c.hostname);
        EXPECT_EQ(h.hostname, c.hostname ? "bench.example" : "");
        EXPECT_EQ(h.hasInterfaceName, c.interfaceName);
        EXPECT_EQ(h.interfaceName, c.interfaceName ? "eth7" : "");
        EXPECT_EQ(h.hasSkyReach, c.skyReach);
        EXPECT_EQ(h.skyReachAvailable && h.skyReachEnabled, c.skyReach);
        // The last byte of the id and, below, the last of the pin are checked because a read that
        // stops early would leave them zero.
        EXPECT_EQ(h.skyReachId[15], c.skyReach ? 0xab : 0);
        EXPECT_EQ(h.hasSkyReachPin, c.pin);
        EXPECT_EQ(h.skyReachPin[3], c.pin ? 4 : 0);
        EXPECT_EQ(h.skyReachAuthorized, c.pin ? -3 : 0);
        EXPECT_EQ(h.hasUasp, c.uasp);
        EXPECT_EQ(h.uaspSupported, c.uasp);
    }
}

// The base needs 187 bytes, so 186 is the longest hello that must be refused.
TEST(ServerHelloParse, ShorterThanTheBaseIsRefusedWithoutReadingPastIt)
{
    for (std::size_t length : {0u, 1u, 100u, 186u}) {
        // Exactly sized so that ASan sees any read beyond the payload.
        const std::vector<std::uint8_t> payload = fullHello(length).encode();
        ServerHello h;
        // A refused hello must leave the output alone, so a caller's earlier values survive a
        // failed parse.
        h.serverName = "untouched";
        EXPECT_FALSE(ServerHello::parse(payload, h)) << length;
        EXPECT_EQ(h.serverName, "untouched");
    }
    // The version is the first byte alone, so it can be read from a hello that parse() would
    // refuse for its length. An empty payload has no version and gives false.
    std::uint8_t version = 0;
    EXPECT_FALSE(ServerHello::peekVersion({}, version));
    // Version 9 differs from the 8 of the fake hello: peekVersion reports the number and leaves
    // judging it to the caller.
    const std::vector<std::uint8_t> one{9};
    EXPECT_TRUE(ServerHello::peekVersion(one, version));
    EXPECT_EQ(version, 9);
}

TEST(ServerHelloParse, TextsEndAtTheirFieldAndMustBeUtf8)
{
    FakeHello f = fullHello(724);
    f.serverName = std::string(200, 'n'); // fills its 128 bytes without a terminator
    // These bytes can't occur in UTF-8. The serial must come out empty while the rest of the hello
    // is still accepted.
    f.serverSerial = "\xff\xfe-bad";
    f.hostname = "caf\xc3\xa9";
    ServerHello h;
    std::vector<std::uint8_t> payload = f.encode();
    // The encoder keeps a terminator; overwrite it so the name runs to the field's end.
    payload[128] = 'n';
    ASSERT_TRUE(ServerHello::parse(payload, h));
    // All 128 characters and no more: without a terminator the field's end is the only thing that
    // keeps the serial's bytes out of the name.
    EXPECT_EQ(h.serverName, wxString(128, 'n'));
    EXPECT_EQ(h.serverSerial, "");
    EXPECT_EQ(h.hostname, wxString::FromUTF8("caf\xc3\xa9"));
}

TEST(ConnectionMessages, SetDebugLevelLayout)
{
    MessagePtr m(Connection::buildSetDebugLevelMsg(true, "tag-1"));
    ASSERT_TRUE(m);
    FakeMessage f = decodeWithFake(*m);
    EXPECT_EQ(f.type, MSG_SET_DEBUG_LEVEL);
    ASSERT_EQ(f.payload.size(), 33u);
    EXPECT_EQ(f.payload[0], 1);
    EXPECT_EQ(std::string(f.payload.begin() + 1, f.payload.begin() + 6), "tag-1");
    for (std::size_t i = 6; i < 33; ++i)
        ASSERT_EQ(f.payload[i], 0);

    // A long tag takes the whole 32-byte field, no NUL.
    m = Connection::buildSetDebugLevelMsg(false, wxString(40, 'T'));
    f = decodeWithFake(*m);
    ASSERT_EQ(f.payload.size(), 33u);
    EXPECT_EQ(f.payload[0], 0);
    EXPECT_EQ(std::string(f.payload.begin() + 1, f.payload.end()), std::string(32, 'T'));
}

// Only the low byte of the interval counts, and a zero result is raised to 1. So 300 (256 + 44)
// gives 44, 256 gives 0 and then 1, and -1 has all its low bits set and gives 255.
TEST(ConnectionMessages, PingWaitUsesTheLowEightBitsAndAtLeastOneSecond)
{
    const std::pair<std::int32_t, int> cases[] = {{3, 3}, {300, 44}, {255, 255}, {256, 1}, {0, 1}, {-1, 255}};
    for (const auto& [interval, steps] : cases)
        EXPECT_EQ(Connection::pingWaitSteps(interval), steps) << interval;
}

TEST(ConnectionMessages, ServerPingAckLayout)
{
    // Four different bytes, so a value written in the wrong byte order can't pass.
    MessagePtr m(Connection::buildServerPingAckMsg(0x01020304u));
    ASSERT_TRUE(m);
    const FakeMessage f = decodeWithFake(*m);
    EXPECT_EQ(f.type, kFakeServerPingAck);
    // The 33-byte header and the four bytes of the number.
    EXPECT_EQ(m->size(), 37u);
    EXPECT_EQ(parseServerPingAck(f.payload), 0x01020304u);
}

} // namespace
