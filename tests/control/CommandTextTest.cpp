// The conversions the commands apply to their arguments, and device-address
// parsing against a table of the test's own.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "DispatcherFixture.h"
#include "control/CommandText.h"
#include "control/DeviceAddress.h"

namespace {

// A success must consume the whole text and stay within max; a failure must leave the caller's
// variable untouched.
TEST(CommandTextTest, WholeDecimalNeedsTheWholeTextAndKeepsTheTargetOnFailure)
{
    struct Case {
        const char* text;
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
    };
    // The limit is passed in by the caller, so the same conversion serves 32-bit and 64-bit
    // targets. The table tries the largest value and the one after it for both.
    const std::uint64_t u32 = std::numeric_limits<std::uint32_t>::max();
    const Case cases[] = {
        {"7575", u32, true, 7575},
        {"  12", u32, true, 12}, // leading blanks allowed
        {"12 ", u32, false, 99}, // trailing ones are not
        {"", u32, false, 99},
        {"x", u32, false, 99},
        {"12x", u32, false, 99},
        {"4294967295", u32, true, 4294967295u},
        {"4294967296", u32, false, 99}, // beyond the target's width
        {"-1", u32, false, 99},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), true,
         std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::numeric_limits<std::uint64_t>::max(), false, 99},
    };
    for (const Case& c : cases) {
        // 99 is set anew for each row. Rows that must fail expect it back, which shows that no
        // partial result was written.
        std::uint64_t value = 99;
        EXPECT_EQ(CommandText::wholeDecimal(c.text, c.max, value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(CommandTextTest, LeadingDecimalReadsAsAtoiDoes)
{
    // A text without leading digits gives 0, so a caller can't tell "x1" from "0". A number too
    // large for 32 bits keeps its low bits: 4294967298 is 2^32 + 2 and gives 2.
    const std::vector<std::pair<const char*, std::int32_t>> cases = {
        {"42", 42}, {"  -7x", -7}, {"+3", 3}, {"x1", 0}, {"", 0}, {"12 34", 12}, {"4294967298", 2},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(CommandText::leadingDecimal(text), value) << text;
}

TEST(CommandTextTest, FieldsSplitLikeARequest)
{
    using Fields = std::vector<wxString>;
    // Empty fields at the end are dropped but those before a filled one are kept, so positions
    // stay right: "a,,b,," gives three fields. A text of nothing but commas still gives one empty
    // field, while an empty text gives none.
    EXPECT_EQ(CommandText::splitFields(""), Fields{});
    EXPECT_EQ(CommandText::splitFields(",,,"), Fields{""});
    EXPECT_EQ(CommandText::splitFields("a,,b,,"), (Fields{"a", "", "b"}));
    EXPECT_EQ(CommandText::splitFields(",a"), (Fields{"", "a"}));
}

TEST(CommandTextTest, TrueTexts)
{
    // True is "1" or the word in any case, with nothing around it. Whatever else is sent counts as
    // false, not as an error.
    EXPECT_TRUE(CommandText::isTrueText("1"));
    EXPECT_TRUE(CommandText::isTrueText("tRuE"));
    EXPECT_FALSE(CommandText::isTrueText("yes"));
    EXPECT_FALSE(CommandText::isTrueText("01"));
    EXPECT_FALSE(CommandText::isTrueText(" true"));
}

class DeviceAddressTest : public EventLoopTest {
protected:
    DispatcherApplication app_;
};

TEST_F(DeviceAddressTest, FormsAndFailures)
{
    app_.addServer(1, "hub1");
    app_.addServer(2, "my.host.name");
    // The leading blank is part of this name, so " spaced.3" can match only if the parser doesn't
    // trim.
    app_.addServer(4, " spaced");
    struct Case {
        const char* text;
        bool ok;
        std::uint32_t address;
        std::uint16_t connectionId;
    };
    // The number form isn't checked against the servers: "0" gives connection 0 and the largest
    // 64-bit number gives connection 0xFFFF, though neither was added. A text with a dot must
    // match a server's name and end in a whole 32-bit number.
    const Case cases[] = {
        {"hub1.5", true, 5, 1},
        {"Hub1.5", true, 5, 1},
        {"my.host.name.12", true, 12, 2},
        {"MY.HOST.NAME.0", true, 0, 2},
        {" spaced.3", true, 3, 4}, // arguments are not trimmed: the host name has the blank
        {"4294967301", true, 5, 1},
        {"0", true, 0, 0},
        {"18446744073709551615", true, 0xFFFFFFFFu, 0xFFFF},
        {"hub1", false, 0, 0},  // no dot: not a number
        {"hub.5", false, 0, 0}, // host names must match in full
        {"hub1.", false, 0, 0},
        {"hub1.5x", false, 0, 0},
        {"hub1.4294967296", false, 0, 0},
        {".5", false, 0, 0},
        {"", false, 0, 0},
        {"12.5.", false, 0, 0},
    };
    for (const Case& c : cases) {
        // 77 is in neither output of a row that succeeds, so finding it after a failure shows that
        // both outputs were left alone.
        std::uint32_t address = 77;
        std::uint16_t connectionId = 77;
        EXPECT_EQ(parseDeviceAddress(&app_, c.text, address, connectionId), c.ok) << c.text;
        EXPECT_EQ(address, c.ok ? c.address : 77u) << c.text;
        EXPECT_EQ(connectionId, c.ok ? c.connectionId : 77u) << c.text;
    }
}

// Host names need the application's table, so a null pointer makes them fail, while numbers still
// resolve: 8589934598 is 2 * 2^32 + 6.
TEST_F(DeviceAddressTest, WithoutATableOnlyTheNumberFormResolves)
{
    std::uint32_t address = 0;
    std::uint16_t connectionId = 0;
    EXPECT_FALSE(parseDeviceAddress(nullptr, "hub1.5", address, connectionId));
    EXPECT_TRUE(parseDeviceAddress(nullptr, "8589934598", address, connectionId));
    EXPECT_EQ(address, 6u);
    EXPECT_EQ(connectionId, 2u);
}

} // namespace
