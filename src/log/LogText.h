#pragma once
// How the log targets turn a record's text into bytes.

#include <string>
#include <wx/string.h>

// The text as UTF-8. A text that cannot be converted goes out empty.
inline std::string logTextToUtf8(const wxString& text)
{
    const auto bytes = text.utf8_str();
    return bytes.data() ? std::string(bytes.data()) : std::string();
}
