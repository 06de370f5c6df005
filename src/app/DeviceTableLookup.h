#pragma once
// Look-ups in the application's table of servers and devices for the use,
// password, auto-use and hook logic, which hold the connection-list lock
// across a whole handler (hooks and settings included) and so cannot use the
// table's own locking look-ups. Every function here expects the caller to hold
// the table (ServerTable::hold). Keeps no state.

#include <cstdint>
#include <optional>
#include <wx/string.h>

#include "events/DeviceEvent.h"

class ConnectionEvent;
class ConnectionState;
class LocalApplication;

struct TableDevice {
    ConnectionState* record = nullptr; // the record stored under the connection id
    std::optional<DeviceEvent> device; // a copy of its device with the address and connection id
    const ConnectionEvent* server() const;
};

// The record stored under connectionId (with a server snapshot) and, in its
// devices, the first one whose address and connectionId both match.
TableDevice findTableDevice(LocalApplication& app, std::uint16_t connectionId, std::uint32_t address);

// The server key K of the per-server settings (auto-use rules, client hooks,
// stored passwords): getQualifiedServerName (which passes the server's texts
// through the settings-key sanitiser) of the snapshot's name, the given serial
// and the interface name.
wxString serverKeyFor(LocalApplication& app, const ConnectionEvent& server, const wxString& serverSerial);
wxString serverKeyFor(LocalApplication& app, const ConnectionEvent& server);

// The device is bound to this very connection (all 16 bytes of the two ids).
bool boundToThisClient(const DeviceEvent& device);
