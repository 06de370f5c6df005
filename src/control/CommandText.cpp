/*
 * Turns request text into numbers, fields and truth values without touching shared state;
 * wholeDecimal refuses text with anything left over, while leadingDecimal takes what it can.
 */
#include "control/CommandText.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <wx/tokenzr.h>

namespace CommandText {

bool wholeDecimal(const wxString& text, std::uint64_t max, std::uint64_t& out)
{
    const std::string bytes = text.utf8_string();
    if (bytes.empty())
        return false;
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an old ERANGE would otherwise refuse a good
    // number.
    errno = 0;
    const unsigned long long value = std::strtoull(bytes.c_str(), &end, 10);
    // "12x" stops at the x and blanks alone consume nothing, so both fail before out is written.
    if (end == bytes.c_str() || *end != '\0' || errno == ERANGE || value > max)
        return false;
    out = value;
    return true;
}

std::int32_t leadingDecimal(const wxString& text)
{
    const std::string bytes = text.utf8_string();
    // As atoi does: strtol's result cut to int (the value wraps for numbers
    // beyond 32 bits instead of being undefined).
    return static_cast<std::int32_t>(std::strtol(bytes.c_str(), nullptr, 10));
}

std::vector<wxString> splitFields(const wxString& text)
{
    std::vector<wxString> fields;
    // "a,,b," gives "a", "" and "b".
    wxStringTokenizer tokens(text, ",");
    while (tokens.HasMoreTokens())
        fields.push_back(tokens.GetNextToken());
    return fields;
}

bool isTrueText(const wxString& text)
{
    return text == "1" || text.CmpNoCase("TRUE") == 0;
}

} // namespace CommandText
