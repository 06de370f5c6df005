/*
 * Keeps no results between calls: the look-ups go to the table, which holds its connection-list
 * lock for each, and the state texts come from builders made for one call and then dropped.
 */
#include "app/ServerTableTexts.h"

#include "app/ClientStateXml.h"
#include "app/ServerTable.h"
#include "app/StateTexts.h"

bool ServerTableTexts::findConnectionByHostname(const wxString& hostname, std::uint16_t& connectionId)
{
    return table_.findConnectionByHostname(hostname, connectionId);
}

bool ServerTableTexts::copyDevice(std::uint16_t connectionId, std::uint32_t address, DeviceEvent& device,
                                  ConnectionEvent* server)
{
    // The lock is released on return, so the copies can already be out of date when used.
    return table_.copyDevice(connectionId, address, device, server);
}

wxString ServerTableTexts::deviceAddressText(const wxString& hostname, std::uint16_t connectionId,
                                             std::uint32_t address)
{
    // A static call, given neither the table nor the application.
    return StateTexts::deviceAddressText(hostname, connectionId, address);
}

void ServerTableTexts::appendServersAndDevicesText(wxString& out)
{
    StateTexts(table_, app_).appendServersAndDevicesText(out);
}

wxString ServerTableTexts::serverInfoText(const wxString& serverName)
{
    return StateTexts(table_, app_).getServerInfoText(serverName);
}

wxString ServerTableTexts::clientStateXml()
{
    return ClientStateXml(table_, app_).getClientStateXml();
}
