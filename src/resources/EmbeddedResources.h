#pragma once
// Resources compiled into the program (file name and bytes). The table is
// constant data; GetResource may be called from any thread.

#include <wx/string.h>

// The named resource's bytes decoded as UTF-8; empty when the table holds no
// resource of that name (names compare exactly, case included).
wxString GetResource(const wxString& name);
