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

// The text with every control character written as a visible escape, so that
// it can never end a log line or move the cursor of whoever reads the log:
// line feed, carriage return and tab as "\n", "\r" and "\t", the other
// characters below 0x20 and 0x7f as "\xHH", and the C1 controls (0x80 to 0x9f)
// as "\uHHHH". Everything else, a backslash included, stays as it is.
wxString escapeLogText(const wxString& text);

// Writes the line and a line feed to standard error at once, for what the
// user must see even when the log goes elsewhere.
void tellOnStandardError(const wxString& line);
