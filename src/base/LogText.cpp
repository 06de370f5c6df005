/*
 * Makes control characters visible and prints urgent lines. escapeLogText scans first and builds a
 * second string only when the scan finds something to replace; tellOnStandardError converts its
 * line to UTF-8 but does not escape it.
 */
#include "base/LogText.h"

#include <cstdio>

namespace {

constexpr wxUint32 kDelete = 0x7f;
constexpr wxUint32 kLastC1 = 0x9f;

bool isControl(wxUint32 c)
{
    return c < 0x20 || (c >= kDelete && c <= kLastC1);
}

} // namespace

wxString escapeLogText(const wxString& text)
{
    // Most texts have nothing to escape: they are returned as they are.
    bool clean = true;
    for (const wxUniChar c : text) {
        if (isControl(c.GetValue())) {
            clean = false;
            break;
        }
    }
    if (clean)
        return text;

    wxString escaped;
    escaped.reserve(text.length() + 16);
    for (const wxUniChar ch : text) {
        const wxUint32 c = ch.GetValue();
        if (!isControl(c))
            escaped += ch;
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\t')
            escaped += "\\t";
        else if (c <= kDelete)
            escaped += wxString::Format("\\x%02x", static_cast<unsigned>(c));
        else
            escaped += wxString::Format("\\u%04x", static_cast<unsigned>(c));
    }
    return escaped;
}

void tellOnStandardError(const wxString& line)
{
    // Text and line feed go out in one call, so another thread's output cannot fall between them.
    std::fprintf(stderr, "%s\n", logTextToUtf8(line).c_str());
    std::fflush(stderr);
}
