#pragma once
// The one sanitiser for texts that servers supply (names, serials, interface
// names) and that become parts of settings keys. wxFileConfig reads "/" as a
// group separator and ".." as the parent group, so a server could otherwise
// make a key point anywhere in the settings file. Keeps no state; callable
// from any thread.

#include <wx/string.h>

// "/" and "\" become "_"; a text that is ".." becomes "__". Idempotent.
wxString sanitizeSettingsKeyPart(const wxString& text);
