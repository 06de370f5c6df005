#pragma once
// Text to UTF-8 for answers of many kilobytes: wxWidgets' converter takes
// a tenth of a LIST request over the socket, this loop a fraction of that.

#include <string>
#include <wx/string.h>

// The bytes text.utf8_str() gives, and empty where that conversion fails.
// Texts with a zero character or a code point from U+D800 up go through
// wxWidgets' own converter, so that they keep its exact result.
std::string utf8Text(const wxString& text);
