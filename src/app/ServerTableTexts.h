#pragma once
// The control API's view of the application's server table: forwards the
// look-ups to the ServerTable and builds the texts with StateTexts and
// ClientStateXml. Holds references only; the table and the application must
// outlive it. Main thread, as ServerTableView says.

#include "host/ServerTableView.h"

class Application;
class ServerTable;

class ServerTableTexts : public ServerTableView {
public:
    ServerTableTexts(ServerTable& table, Application& app) : table_(table), app_(app) {}

    bool findConnectionByHostname(const wxString& hostname, std::uint16_t& connectionId) override;
    bool copyDevice(std::uint16_t connectionId, std::uint32_t address, DeviceEvent& device,
                    ConnectionEvent* server) override;
    wxString deviceAddressText(const wxString& hostname, std::uint16_t connectionId, std::uint32_t address) override;
    void appendServersAndDevicesText(wxString& out) override;
    wxString serverInfoText(const wxString& serverName) override;
    wxString clientStateXml() override;

private:
    ServerTable& table_;
    Application& app_;
};
