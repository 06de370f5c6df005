// The escaping every log record's text passes, so that one record is always
// one line whatever outside text it carries.

#include "base/LogText.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    const char* name;
    wxString text;
    wxString shown;
};

const EscapeCase kCases[] = {
    {"plain text stays", "USE,host.5 OK", "USE,host.5 OK"},
    {"empty", "", ""},
    {"line feed", "one\ntwo", "one\\ntwo"},
    {"carriage return", "one\rtwo", "one\\rtwo"},
    {"tab", "a\tb", "a\\tb"},
    {"escape sequence", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
    {"bell and backspace", wxString("\a\b", 2), "\\x07\\x08"},
    {"zero byte", wxString("a\0b", 3), "a\\x00b"},
    {"unit separator", "\x1f", "\\x1f"},
    {"delete", "\x7f", "\\x7f"},
    {"C1 control", wxString(wxUniChar(0x9b)) + "31m", "\\u009b31m"},
    {"backslash and blank stay", "C:\\path with blank", "C:\\path with blank"},
    {"forged record", "bad\r\n2026-01-01 00:00:00 ERROR :FORGED LINE FROM SERVER",
     "bad\\r\\n2026-01-01 00:00:00 ERROR :FORGED LINE FROM SERVER"},
    {"non-ASCII letters stay",
     wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f"
                        "e \xe2\x82\xac \xc2\xa0"),
     wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f"
                        "e \xe2\x82\xac \xc2\xa0")},
};

TEST(LogText, ControlCharactersBecomeVisibleEscapes)
{
    for (const EscapeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const wxString escaped = escapeLogText(c.text);
        EXPECT_EQ(escaped, c.shown);
        // Escaping twice changes nothing more: the result has no control character left.
        EXPECT_EQ(escapeLogText(escaped), escaped);
    }
}

} // namespace
