#pragma once
// The control commands for the reverse listeners, the manual server list, a
// server's reverse clients (add, remove, list) and server renaming. Each
// posts its event on the application object and returns
// the answer; failures of the work it starts are not reported. Main thread
// (the dispatcher runs them while it handles a request).

#include <cstdint>
#include <wx/string.h>

class Application;
class IPCServer;
class SyncClass;

namespace ServerListCommands {

// Port of the reverse listener, used when a reverse client names none.
inline constexpr std::uint32_t DEFAULT_REVERSE_CLIENT_PORT = 7573;

// Empty state flips the setting ("/General/ReverseLookup",
// "/General/SSLReverseLookup"); "ON" / "OFF" in any case flip it only if it differs.
wxString switchReverseLookup(Application* application, const wxString& state);
wxString switchSslReverseLookup(Application* application, const wxString& state);

// "host[:port]" (port 7575 when none) or a SkyReach address; "ERROR: Invalid
// address" and nothing posted for a port outside 1-65535.
wxString requestAddManualHub(const wxString& entry);
wxString requestRemoveManualHub(const wxString& entry);
// One removal per entry of "/Settings/ManualHubs".
wxString requestRemoveAllManualHubs(Application* application);
// The entries of "/Settings/ManualHubs", each followed by a newline.
wxString getManualHubListText(Application* application);

// "ERROR: Specify <server serial>,<client[:port]>" unless both are given.
wxString postReverseClientChange(bool add, const wxString& serverSerial, const wxString& client);
// Registers a reverse-client waiter for the serial as the request's
// listener, then asks for the list; the answer is the empty text, replaced
// by the list or the time-out text when the request thread has waited.
wxString listReverseClients(IPCServer& server, SyncClass& sync, const wxString& serverSerial);

// hostPort "host:port" (split at the last colon), newName unchanged.
wxString postServerRename(const wxString& hostPort, const wxString& newName);

} // namespace ServerListCommands
