#pragma once
// Sole exit for console text meant for the user: the "-r" file if given
// (overwritten), stderr for a service, stdout otherwise; one line per text.
// A "-r" file is made owner-only; one that is there is written only when it
// is a plain file of an accepted owner (NoFollowFile).
// Configured once at start-up on the main thread; callable from any thread.

#include <wx/string.h>

void configureResponseOutputter(const wxString& redirectPath, bool daemonMode);
// False when the "-r" file was refused or could not be written; the reason
// and the text then go to the log instead.
bool responseOutputter(const wxString& text);
