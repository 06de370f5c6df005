/*
 * Converts wide text to UTF-8 in two ways. utf8Text encodes one character at a time and, at the
 * first one it does not handle, drops its partial output and passes the whole text to
 * convertedUtf8, so a result never mixes the two.
 */
#include "base/Utf8Text.h"

#include <cstdint>

std::string convertedUtf8(const wxString& text)
{
    std::size_t length = 0;
    const wxCharBuffer utf8 = wxConvUTF8.cWC2MB(text.wx_str(), text.length(), &length);
    if (!utf8.data() || length == wxCONV_FAILED)
        return std::string();
    return std::string(utf8.data(), length);
}

std::string utf8Text(const wxString& text)
{
    const wchar_t* p = text.wc_str();
    const std::size_t n = text.length();
    std::string out;
    // Sized for mostly ASCII text; anything longer just makes the string grow.
    out.reserve(n + n / 8);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint32_t>(p[i]);
        // Zero wraps to 0xffffffff when 1 is subtracted, so one comparison accepts 1 to 0x7f and
        // leaves zero to the fallback.
        if (c - 1 < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x80 && c < 0x800) {
            // U+00E9 gives 0xc3 0xa9.
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if ((c >= 0x800 && c < 0xd800) || (c >= 0xe000 && c < 0x10000)) {
            // U+20AC gives 0xe2 0x82 0xac; the range test leaves out the surrogates.
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c >= 0x10000 && c < 0x110000) {
            out.push_back(static_cast<char>(0xf0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            return convertedUtf8(text);
        }
    }
    return out;
}
