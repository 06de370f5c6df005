#pragma once
// Quoting of values that are filled into a command line run by the system
// shell (the client hook placeholders). A value made only of characters that
// the shell takes literally comes back unchanged; any other value is wrapped
// in single quotes, each single quote inside written as '"'"', so the shell
// sees exactly one word with the value's characters and no syntax.
// Keeps no state; callable from any thread.

#include <wx/string.h>

wxString shellQuote(const wxString& value);
