// Base58 texts of ids and pins, the SkyReach address test, the UUID reader and the
// generators of this client's own id and pin.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "lookup/SkyReachAddress.h"
#include "support/Hex.h"

namespace {

// Encodes an id and checks how size is used: it goes in as the room in the buffer and comes out as
// the text's length plus its terminating zero. Sixteen zero bytes give 16 characters, so size ends
// as 17.
std::string encodeId(const std::array<std::uint8_t, 16>& id)
{
    // Filled with zeros so that buf is a valid, empty string even if the encoder fails, because
    // EXPECT_TRUE lets the function go on to its return.
    char buf[40] = {};
    std::size_t size = sizeof buf;
    EXPECT_TRUE(encodeBase58Id(buf, size, id.data()));
    EXPECT_EQ(size, std::strlen(buf) + 1);
    return buf;
}

// The same check for pins. The longest pin text has 6 characters, so 20 bytes leave ample room.
std::string encodePin(const std::array<std::uint8_t, 4>& pin)
{
    char buf[20] = {};
    std::size_t size = sizeof buf;
    EXPECT_TRUE(encodeBase58Pin(buf, size, pin.data()));
    EXPECT_EQ(size, std::strlen(buf) + 1);
    return buf;
}

// A temporary file holding the given text, removed with the object.
class TempFile {
public:
    explicit TempFile(const std::string& text)
    {
        // mkstemp writes the final name over the X's, so this has to be a writable array, and the
        // path is copied only after the call.
        char name[] = "/tmp/rendezvous_uuid_XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            // Closed before the constructor ends, as the code under test opens the file itself by
            // its path.
            close(fd);
        }
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char* path() const { return path_.c_str(); }

private:
    std::string path_;
};

} // namespace

TEST(SkyReachBase58, IdTexts)
{
    const struct {
        const char* hex;
        const char* text;
    } cases[] = {
        {"00000000000000000000000000000000", "1111111111111111"},
        {"00000000000000000000000000000001", "1111111111111112"},
        {"ffffffffffffffffffffffffffffffff", "YcVfxkQb6JRzqk5kF2tNLv"},
        {"0001ffffffffffffffffffffffffffff", "14FEG2moirTJ2nmK6Xia2"},
        {"00112233445566778899aabbccddeeff", "1UoWww8DGaVGLtea7zU7p"},
        {"80000000000000000000000000000000", "GokLUsho3eiVvNYNd1wgfy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeId(bytesFromHex<16>(c.hex)), c.text) << c.hex;
}

TEST(SkyReachBase58, PinTexts)
{
    const struct {
        const char* hex;
        const char* text;
    } cases[] = {
        {"00000000", "1111"},  {"00000001", "1112"},  {"ffffffff", "7YXq9G"},
        {"01020304", "2VfUX"}, {"0000ff00", "11LQX"}, {"0a0b0c0d", "Ftb2t"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodePin(bytesFromHex<4>(c.hex)), c.text) << c.hex;
}

TEST(SkyReachBase58, SmallBufferWritesNothingAndTellsTheSizeNeeded)
{
    const auto id = bytesFromHex<16>("ffffffffffffffffffffffffffffffff"); // 22 characters
    char buf[30];
    std::memset(buf, 'x', sizeof buf);
    std::size_t size = 22;
    EXPECT_FALSE(encodeBase58Id(buf, size, id.data()));
    EXPECT_EQ(size, 23u);
    EXPECT_EQ(buf[0], 'x');
    size = 23;
    EXPECT_TRUE(encodeBase58Id(buf, size, id.data()));
    EXPECT_EQ(size, 23u);
    EXPECT_STREQ(buf, "YcVfxkQb6JRzqk5kF2tNLv");

    const auto pin = bytesFromHex<4>("ffffffff");
    size = 6;
    EXPECT_FALSE(encodeBase58Pin(buf, size, pin.data()));
    EXPECT_EQ(size, 7u);
    size = 0;
    EXPECT_FALSE(encodeBase58Pin(nullptr, size, pin.data()));
    EXPECT_EQ(size, 7u);
}

TEST(SkyReachBase58, DecodesWhatItEncodes)
{
    for (const char* hex : {"00000000000000000000000000000001", "ffffffffffffffffffffffffffffffff",
                            "0001ffffffffffffffffffffffffffff", "00112233445566778899aabbccddeeff"}) {
        const auto id = bytesFromHex<16>(hex);
        std::uint8_t back[16];
        ASSERT_TRUE(decodeBase58Id(encodeId(id), back)) << hex;
        EXPECT_EQ(0, std::memcmp(back, id.data(), 16)) << hex;
    }
    for (const char* hex : {"00000001", "ffffffff", "01020304", "0000ff00"}) {
        const auto pin = bytesFromHex<4>(hex);
        std::uint8_t back[4];
        ASSERT_TRUE(decodeBase58Pin(encodePin(pin), back)) << hex;
        EXPECT_EQ(0, std::memcmp(back, pin.data(), 4)) << hex;
    }
}

TEST(SkyReachBase58, DecodeRefusals)
{
    std::uint8_t id[16];
    std::uint8_t pin[4];
    // Characters outside the alphabet, bytes of 128 and above.
    for (const char* text : {"2Vf0X", "2VfOX", "2VfIX", "2VflX", "2Vf-X", "2Vf\xc3\xa9X"})
        EXPECT_FALSE(decodeBase58Pin(text, pin)) << text;
    // Too large for 128 or 32 bits.
    EXPECT_FALSE(decodeBase58Id(std::string(22, 'z'), id));
    // One above "7YXq9G", the text of ffffffff, so this is the smallest value that no longer fits
    // in 32 bits.
    EXPECT_FALSE(decodeBase58Pin("7YXq9H", pin));
    // A failed decode leaves the output alone.
    std::memset(pin, 0x5a, sizeof pin);
    // "0" is not in the alphabet; the fill of 0x5a would show a decoder that clears its output
    // before it has checked the text.
    EXPECT_FALSE(decodeBase58Pin("0", pin));
    EXPECT_EQ(pin[0], 0x5a);
}

TEST(SkyReachBase58, LeadingOnesAndEmptyTextsAreZero)
{
    // Starts with non-zero bytes, so the zeros found afterwards must have been written by the
    // decoder.
    std::uint8_t pin[4] = {9, 9, 9, 9};
    ASSERT_TRUE(decodeBase58Pin("1111", pin));
    EXPECT_EQ(0, std::memcmp(pin, "\0\0\0\0", 4));
    std::uint8_t id[16];
    std::memset(id, 9, sizeof id);
    ASSERT_TRUE(decodeBase58Id("", id));
    for (std::uint8_t b : id)
        EXPECT_EQ(b, 0);
    // The value 1 ends up in the last byte, as the most significant byte comes first.
    ASSERT_TRUE(decodeBase58Pin("1112", pin));
    EXPECT_EQ(pin[3], 1);
}

// The test covers form alone: 21 to 29 characters, exactly one "-", and no character such as ":"
// or ".". The limits are 16 + 1 + 4 and 22 + 1 + 6. Decoding is not part of it: 22 times "z"
// passes here although decodeBase58Id refuses it as too large. Both host names have 26 characters
// and one "-", so it is their other characters that rule them out.
TEST(SkyReachAddressText, Table)
{
    const struct {
        std::string text;
        bool address;
    } cases[] = {
        {std::string(15, 'a') + "-" + "1111", false},   // 20 characters
        {std::string(16, '1') + "-" + "1111", true},    // 21: the shortest address
        {std::string(22, 'z') + "-" + "7YXq9G", true},  // 29: the longest
        {std::string(23, 'z') + "-" + "7YXq9G", false}, // 30
        {std::string(25, 'a'), false},                  // no "-"
        {"1UoWww8DGaVGLtea7zU7p-2VfUX", true},
        {"1UoWww8DGaVG-tea7zU7p-2VfUX", false}, // two "-"
        {"-UoWww8DGaVGLtea7zU7p2VfUX", true},   // where the "-" stands is not checked
        {"1UoWww8DGaVGLtea7zU7p-2Vf:X", false},
        {"1UoWww8DGaVGLtea7zU7p-2Vf.X", false},
        {"usbserver.example.lan-7575", false},
        {"[fe80::1]:7575-abcdefghijk", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSkyReachAddress(c.text), c.address) << c.text;
}

TEST(SkyReachUuid, ReadsTheHexPairsSkippingDashes)
{
    TempFile f("0123abcd-ef01-4567-89ab-cdef01234567\n");
    std::uint8_t id[16] = {};
    ASSERT_TRUE(getUUID(id, f.path()));
    const auto want = bytesFromHex<16>("0123abcdef01456789abcdef01234567");
    EXPECT_EQ(0, std::memcmp(id, want.data(), 16));
}

// The bad texts fail at different points: the short one after 8 bytes, the other two only after 15
// good pairs. The id must therefore not be touched until the whole text has been read.
TEST(SkyReachUuid, FailuresLeaveTheIdUnchanged)
{
    TempFile shortText("0123abcd-ef01-4567");
    TempFile badHex("0123abcd-ef01-4567-89ab-cdef0123456z");
    TempFile misplacedDash("0123abcd-ef01-4567-89ab-cdef012345-6");
    for (const char* path : {"/nonexistent/uuid", shortText.path(), badHex.path(), misplacedDash.path()}) {
        std::uint8_t id[16];
        std::memset(id, 0x77, sizeof id);
        EXPECT_FALSE(getUUID(id, path)) << path;
        for (std::uint8_t b : id)
            EXPECT_EQ(b, 0x77) << path;
    }
}

TEST(SkyReachOwnId, ComesFromTheKernelUuid)
{
    TempFile f("0123abcd-ef01-4567-89ab-cdef01234567");
    SkyReachId id{};
    ASSERT_TRUE(generateSkyReachId(id, f.path()));
    EXPECT_EQ(id, bytesFromHex<16>("0123abcdef01456789abcdef01234567"));
    ASSERT_TRUE(generateSkyReachId(id));
    EXPECT_NE(id, SkyReachId{});
}

// Where getUUID reports failure for a missing file, the generator must still succeed and supply an
// id from elsewhere. A UUID that reads well but is all zeros has to be replaced in the same way.
TEST(SkyReachOwnId, NeverZeroWhenTheUuidIsMissingOrZero)
{
    TempFile zeros("00000000-0000-0000-0000-000000000000");
    for (const char* path : {"/nonexistent/uuid", zeros.path()}) {
        SkyReachId id{};
        ASSERT_TRUE(generateSkyReachId(id, path)) << path;
        EXPECT_NE(id, SkyReachId{}) << path;
    }
}

TEST(SkyReachOwnPin, NeverZeroAndNotRepeated)
{
    SkyReachPin first{};
    ASSERT_TRUE(generateSkyReachPin(first));
    bool differs = false;
    for (int i = 0; i < 64; ++i) {
        SkyReachPin pin{};
        ASSERT_TRUE(generateSkyReachPin(pin));
        EXPECT_NE(pin, SkyReachPin{});
        // One pin that differs from the first is enough. Two random pins may be equal by chance,
        // so the test does not ask for all 64 to be distinct.
        differs = differs || pin != first;
    }
    EXPECT_TRUE(differs);
}
