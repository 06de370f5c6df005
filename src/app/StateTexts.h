#pragma once
// The plain texts built from the table of servers and devices: the "SERVER
// INFO" answer for one server and the server/device tree the "LIST" answer
// is made of. They only read: the table (under its lock,
// held for the whole build), the auto-use rules (the application's view), and a connection's peer
// address and certificate text through the Application interface.
// Main thread (the control API calls them while it handles a request); a
// StateTexts is a cheap view, made where it is needed.

#include <cstdint>
#include <wx/string.h>

class Application;
class AutoUseView;
class ConnectionEvent;
class ConnectionState;
class DeviceEvent;
class ServerTable;

class StateTexts {
public:
    StateTexts(ServerTable& table, Application& app) : table_(table), app_(app) {}

    // The information of the first server in table order whose serverName
    // equals serverName ignoring case; empty when none does. nowLocal is the
    // current local-time seconds count (wxGetLocalTime).
    wxString getServerInfoText(const wxString& serverName);
    wxString getServerInfoText(const wxString& serverName, std::int64_t nowLocal);

    // Every server, then its devices (hubs left out), in table and list
    // order; empty when the table is empty. No heading and no status lines.
    wxString getServersAndDevicesText();
    // The same text, appended to out.
    void appendServersAndDevicesText(wxString& out);

    // The address forms of a device that the control API accepts: the
    // server's host name, "." and the decimal address, or, without a host
    // name, the decimal connectionId * 2^32 + address.
    static wxString deviceAddressText(const wxString& hostname, std::uint16_t connectionId, std::uint32_t address);

private:
    wxString serverInfo(const ConnectionEvent& server, std::int64_t nowLocal);
    // view null: the rules are read through AutoUseKeys.
    void appendServerTree(wxString& out, const ConnectionState& record, const AutoUseView* view);
    // Appends text up to its first zero character, as a "%s" field shows it.
    static void appendField(wxString& out, const wxString& text);
    static void appendDecimal(wxString& out, long long value);
    // The host part of device addresses for a server's host name.
    static wxString addressHost(const wxString& hostname);
    static void appendAddress(wxString& out, const wxString& hostname, const wxString& host, std::uint16_t connectionId,
                              std::uint32_t address);
    // "(In-use by you)", "(In-use by:<client> at <address>)",
    // "(In-use by someone)", or nothing when no client id is reported; the
    // text ends at a zero character in the client id.
    static void appendInUse(wxString& out, const DeviceEvent& device);

    ServerTable& table_;
    Application& app_;
};
