#pragma once
// The control API's command set: one table of command words (matched after
// upper-casing, whole words: "REVERSE ON" is one word) and the handlers that
// run them. Most commands queue a thread event for the component that does
// the work and answer "OK" at once; a few answer with a text; USE, STOP
// USING and LIST REVERSE answer later, through a waiter, with what the server
// says. Privilege is decided by the channel before a handler
// runs. Main thread: the table is filled when the control server is made and
// the handlers run inside its request handler.

#include <cstdint>
#include <wx/string.h>

class Application;
class IPCServer;

namespace CommandDispatcher {

// Adds every command to the server's command table.
void registerCommands(IPCServer& server);

// The three AUTO USE address commands: resolves the address and posts
// eventId with a QualifiedAddressPayload; "ERROR: Invalid address" when it
// does not resolve (nothing posted then).
wxString postAutoUseRequest(Application* application, const wxString& deviceAddress, int eventId);

} // namespace CommandDispatcher
