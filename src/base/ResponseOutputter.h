#pragma once
// Sole exit for console text meant for the user: the "-r" file if given
// (overwritten), stderr for a service, stdout otherwise; one line per text.
// Configured once at start-up on the main thread; callable from any thread.

#include <wx/string.h>

void configureResponseOutputter(const wxString& redirectPath, bool daemonMode);
void responseOutputter(const wxString& text);
