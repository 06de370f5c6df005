/*
 * Swaps characters one for one in a copy, so "../a" gives ".._a".
 */
#include "app/SettingsKeyPart.h"

wxString sanitizeSettingsKeyPart(const wxString& text)
{
    wxString out = text;
    out.Replace("/", "_");
    out.Replace("\\", "_");
    if (out == "..")
        out = "__";
    return out;
}
