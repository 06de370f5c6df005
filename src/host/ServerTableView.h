#pragma once
// What the control API reads from the table of servers and devices: look-ups
// for its address parsing and device texts, and the finished texts of "LIST",
// "SERVER INFO" and "GET CLIENT STATE". The application owns the table and
// its implementation (app/ServerTableTexts); each call takes the table's lock
// itself. Main thread (the control API calls it while it handles a request).

#include <cstdint>
#include <wx/string.h>

class ConnectionEvent;
class DeviceEvent;

class ServerTableView {
public:
    virtual ~ServerTableView() = default;

    // The connection id of the first server whose host name equals hostname
    // ignoring case; false when none does.
    virtual bool findConnectionByHostname(const wxString& hostname, std::uint16_t& connectionId) = 0;
    // Copies of the device and of its server's snapshot; false when either is
    // missing (outputs untouched then).
    virtual bool copyDevice(std::uint16_t connectionId, std::uint32_t address, DeviceEvent& device,
                            ConnectionEvent* server) = 0;
    // The address form of a device the control API accepts.
    virtual wxString deviceAddressText(const wxString& hostname, std::uint16_t connectionId, std::uint32_t address) = 0;
    // Appends the servers-and-devices tree of the "LIST" answer.
    virtual void appendServersAndDevicesText(wxString& out) = 0;
    // The "SERVER INFO" answer for a server name; empty when none has it.
    virtual wxString serverInfoText(const wxString& serverName) = 0;
    // The "GET CLIENT STATE" document.
    virtual wxString clientStateXml() = 0;
};
