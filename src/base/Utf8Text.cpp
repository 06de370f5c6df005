#include "base/Utf8Text.h"

#include <cstdint>

namespace {

std::string converted(const wxString& text)
{
    const wxScopedCharBuffer bytes = text.utf8_str();
    return bytes.data() ? std::string(bytes.data(), bytes.length()) : std::string();
}

} // namespace

std::string utf8Text(const wxString& text)
{
    const wchar_t* p = text.wc_str();
    const std::size_t n = text.length();
    std::string out;
    out.reserve(n + n / 8);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<std::uint32_t>(p[i]);
        if (c - 1 < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x80 && c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c >= 0x800 && c < 0xd800) {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            return converted(text);
        }
    }
    return out;
}
