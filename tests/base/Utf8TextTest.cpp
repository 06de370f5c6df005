/*
 * Holds utf8Text and convertedUtf8 to the bytes wxWidgets' own converter gives. codePoints builds
 * the input from raw numbers, so that values no literal could hold can be tried, and byWx supplies
 * the reference bytes. Valid characters are also checked against bytes written out by hand.
 */
#include "base/Utf8Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string byWx(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.utf8_str();
    // The length is passed so that a zero byte inside does not cut the text; a null buffer becomes
    // an empty string.
    return bytes.data() ? std::string(bytes.data(), bytes.length()) : std::string();
}

wxString codePoints(const std::vector<std::uint32_t>& points)
{
    std::wstring w;
    // Values above 0xffff survive only where wchar_t has 32 bits, as on Linux.
    for (std::uint32_t c : points)
        w.push_back(static_cast<wchar_t>(c));
    return wxString(w.data(), w.size());
}

} // namespace

TEST(Utf8TextTest, GivesTheBytesOfWxWidgetsConverterForEveryKindOfCharacter)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> points;
        std::string expected;
    };
    // The last three rows take their expectation from the converter, since they hold a surrogate,
    // a zero or a number beyond 0x10ffff.
    const std::vector<Case> cases = {
        {"empty", {}, ""},
        {"ascii", {'L', 'I', 'S', 'T', '\n'}, "LIST\n"},
        {"two-byte edges", {0x80, 0x7ff}, "\xc2\x80\xdf\xbf"},
        {"three-byte edges", {0x800, 0xd7ff}, "\xe0\xa0\x80\xed\x9f\xbf"},
        {"above the surrogates", {'a', 0xe000, 0xfffd}, "a\xee\x80\x80\xef\xbf\xbd"},
        {"outside the basic plane", {0x1f600}, "\xf0\x9f\x98\x80"},
        {"plane edges", {0xffff, 0x10000, 0x10ffff}, "\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"surrogate", {'a', 0xd800, 'b'}, byWx(codePoints({'a', 0xd800, 'b'}))},
        {"zero character inside", {'a', 0, 'b'}, byWx(codePoints({'a', 0, 'b'}))},
        {"not a character", {'a', 0x110000}, byWx(codePoints({'a', 0x110000}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const wxString text = codePoints(c.points);
        EXPECT_EQ(utf8Text(text), c.expected);
        EXPECT_EQ(utf8Text(text), byWx(text));
        EXPECT_EQ(convertedUtf8(text), byWx(text));
    }
}

TEST(Utf8TextTest, LongMixedTextMatchesToo)
{
    wxString text;
    // Mixes characters of one, two and three bytes over 500 lines, far longer than the table's
    // texts.
    for (int i = 0; i < 500; ++i)
        text += wxString::Format(L"Gerät %d — hub%d.example \u00e9\u4e2d\n", i, i % 10);
    EXPECT_EQ(utf8Text(text), byWx(text));
}
