#pragma once
// The number and list conversions that the control commands apply to their
// arguments and to the settings they read. Keeps no state; callable from any
// thread.

#include <cstdint>
#include <vector>
#include <wx/string.h>

namespace CommandText {

// Strict decimal: blanks may lead, then only digits, at least one, up to max. On
// success out receives the value; on failure out keeps its previous value.
bool wholeDecimal(const wxString& text, std::uint64_t max, std::uint64_t& out);

// atoi semantics: blanks and a sign may lead, the number ends at the first
// non-digit, and text without leading digits reads as 0.
std::int32_t leadingDecimal(const wxString& text);

// Comma split as requests use it: trailing empty fields vanish, inner ones
// stay; "" yields no field, ",,," a single empty one.
std::vector<wxString> splitFields(const wxString& text);

// True for "1" and for "TRUE" in any letter case.
bool isTrueText(const wxString& text);

} // namespace CommandText
