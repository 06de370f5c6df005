#pragma once
// Text to UTF-8 for answers of many kilobytes: wxWidgets' converter takes
// a tenth of a LIST request over the socket, this loop a fraction of that.

#include <string>
#include <wx/string.h>

// The bytes text.utf8_str() gives, and empty where that conversion fails.
// Texts with a zero character, a surrogate or a value past U+10FFFF go
// through convertedUtf8, so that they keep wxWidgets' exact result.
std::string utf8Text(const wxString& text);

// wxWidgets' own conversion of the whole text, zero characters included;
// empty when it fails. It leaves the string's conversion cache alone, so a
// text shared between threads may be converted from any of them.
std::string convertedUtf8(const wxString& text);
