#pragma once
// The one way user-facing console text leaves the program: into the "-r"
// file when one is named (replacing its content), else to standard error in
// service mode, else to standard output; each text gets a line end.
// Configured once at start-up on the main thread; callable from any thread.

#include <wx/string.h>

void configureResponseOutputter(const wxString& redirectPath, bool daemonMode);
void responseOutputter(const wxString& text);
