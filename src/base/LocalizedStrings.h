#pragma once
// Texts for the user, looked up by message key in the built-in language table
// (one section per language code). The table is fixed before main runs and
// the current language is set during start-up before other threads exist, so
// every function here may be called from any thread without a lock.

#include <wx/string.h>

// The key's text in that language's section, with each backslash-"n" turned
// into a line feed; empty when the section or the key is not there.
wxString lookupLanguageString(const wxString& key, const wxString& language);

// The key's text in currentLanguage, else in "EN-US", else the key itself.
wxString getLocalizedString(const wxString& key);
