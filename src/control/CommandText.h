#pragma once
// The number and list conversions that the control commands apply to their
// arguments and to the settings they read. Keeps no state; callable from any
// thread.

#include <cstdint>
#include <vector>
#include <wx/string.h>

namespace CommandText {

// A whole decimal number: leading blanks allowed, the text must be consumed
// completely and must not be empty, and the value must not exceed max. On
// success out receives the value; on failure out keeps its previous value.
bool wholeDecimal(const wxString& text, std::uint64_t max, std::uint64_t& out);

// The C library's integer conversion (atoi): leading blanks and a sign
// allowed, stops at the first other character, 0 when no digit comes first.
std::int32_t leadingDecimal(const wxString& text);

// Splits text at commas the way a request is split: an empty field counts
// only when a later field is not empty, empty fields at the end are dropped,
// an empty text gives no field and a text of commas only one empty field.
std::vector<wxString> splitFields(const wxString& text);

// True for "1" and for "TRUE" in any letter case.
bool isTrueText(const wxString& text);

} // namespace CommandText
