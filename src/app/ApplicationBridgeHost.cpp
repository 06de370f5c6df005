/*
 * Answers the bridge's calls by passing each one to a part of the application: the connection
 * manager for sending, versions and names, the server table for device lookups, and the auto-use
 * rules for devices that wait for a virtual port. Nothing is kept here except the reference to the
 * application, so an answer reflects the state at the time of the call. The connection manager is
 * fetched anew each time and may be null, while the server table and the device-use object are
 * dereferenced untested and must exist whenever the bridge can call.
 */
#include "app/ApplicationBridgeHost.h"

#include "app/DeviceUse.h"
#include "app/LocalApplication.h"
#include "connection/ConnectionManager.h"

ApplicationBridgeHost::ApplicationBridgeHost(LocalApplication& application) : application_(application) {}

bool ApplicationBridgeHost::sendToConnection(std::uint16_t connectionId, MessagePtr msg)
{
    ConnectionManager* manager = application_.getConnectionManager();
    return manager && manager->sendToConnection(connectionId, std::move(msg));
}

bool ApplicationBridgeHost::serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version)
{
    ConnectionManager* manager = application_.getConnectionManager();
    // With no manager, version keeps whatever the caller put in it.
    return manager && manager->serverVersion(connectionId, version);
}

wxString ApplicationBridgeHost::connectionName(std::uint16_t connectionId)
{
    ConnectionManager* manager = application_.getConnectionManager();
    return manager ? manager->getConnectionName(connectionId) : wxString();
}

wxString ApplicationBridgeHost::lookupDeviceSerial(std::uint16_t connectionId, std::uint32_t address,
                                                   std::uint16_t& idVendor, std::uint16_t& idProduct, bool& found)
{
    return application_.getServerTable()->lookupDeviceSerial(connectionId, address, idVendor, idProduct, found);
}

void ApplicationBridgeHost::lookupDeviceParentHub(std::uint16_t connectionId, std::uint32_t address,
                                                  std::uint32_t& parentHubAddress,
                                                  std::array<std::uint8_t, 16>& parentHubContainerID,
                                                  std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort,
                                                  bool& found)
{
    application_.getServerTable()->lookupDeviceParentHub(connectionId, address, parentHubAddress, parentHubContainerID,
                                                         parentHubContainerIDPrefix, parentHubPort, found);
}

bool ApplicationBridgeHost::traceDriverMessages()
{
    return application_.isTracingDriverMessages();
}

void ApplicationBridgeHost::deviceWaitsForPort(std::uint16_t connectionId, std::uint32_t address)
{
    // The rules take the address first and the connection id second, the reverse of this
    // interface; both are integers, so a swap would still compile.
    application_.getDeviceUse()->autoUse().holdForPort(address, connectionId);
}

void ApplicationBridgeHost::virtualPortFreed()
{
    application_.getDeviceUse()->autoUse().portFreed();
}
