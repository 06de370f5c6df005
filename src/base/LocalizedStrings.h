#pragma once
// User texts by message key from the compiled-in table (one section per
// language code). The table is constant and the language is chosen at
// start-up while the program is still single-threaded, so
// every function here may be called from any thread without a lock.

#include <wx/string.h>

// The key's text in that language's section, with each backslash-"n" turned
// into a line feed; empty for an unknown language or key.
wxString lookupLanguageString(const wxString& key, const wxString& language);

// The key's text in currentLanguage, else in "EN-US", else the key itself.
wxString getLocalizedString(const wxString& key);
