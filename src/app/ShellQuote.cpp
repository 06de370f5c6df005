/*
 * Tests a value against a short list of literal characters and builds a quoted copy only when one
 * falls outside it, so an unlisted character is quoted by default.
 */
#include "app/ShellQuote.h"

namespace {

// Characters no POSIX shell gives a meaning to, wherever they stand in a word.
bool isShellLiteral(wxUniChar c)
{
    const wxUint32 v = c.GetValue();
    if ((v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9'))
        return true;
    switch (v) {
    case '_':
    case '-':
    case '.':
    case '/':
    case ',':
    case ':':
    case '@':
    case '%':
    case '+':
        return true;
    default:
        return false;
    }
}

} // namespace

wxString shellQuote(const wxString& value)
{
    // An empty value starts as not literal: it becomes '' and stays a word instead of vanishing.
    bool literal = !value.empty();
    for (wxUniChar c : value) {
        if (!isShellLiteral(c)) {
            literal = false;
            break;
        }
    }
    if (literal)
        return value;
    wxString quoted = "'";
    for (wxUniChar c : value) {
        // The value it's becomes 'it'"'"'s'.
        if (c == '\'')
            quoted << "'\"'\"'";
        else
            quoted << c;
    }
    quoted << "'";
    return quoted;
}
