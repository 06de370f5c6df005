/*
 * Passes the bridge's questions on to the connection manager or the server table that the test
 * plugged in. Each call tests its pointer afresh, so either object can be attached after this host
 * is made. The pointers are plain and not owned: the objects must outlive the calls, and changing
 * a pointer during a call is not synchronised.
 */
#include "support/TestBridgeHost.h"

#include "app/ServerTable.h"
#include "connection/ConnectionManager.h"

#include <unistd.h>

bool TestBridgeHost::sendToConnection(std::uint16_t connectionId, MessagePtr msg)
{
    // The null test runs first, so without a manager the message is never moved on and ends with
    // this call.
    return manager && manager->sendToConnection(connectionId, std::move(msg));
}

bool TestBridgeHost::serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version)
{
    return manager && manager->serverVersion(connectionId, version);
}

wxString TestBridgeHost::connectionName(std::uint16_t connectionId)
{
    return manager ? manager->getConnectionName(connectionId) : wxString();
}

wxString TestBridgeHost::lookupDeviceSerial(std::uint16_t connectionId, std::uint32_t address, std::uint16_t& idVendor,
                                            std::uint16_t& idProduct, bool& found)
{
    if (!table) {
        // Only found is written here; the vendor and product ids keep the caller's values, so
        // check found before reading them.
        found = false;
        return wxString();
    }
    return table->lookupDeviceSerial(connectionId, address, idVendor, idProduct, found);
}

void TestBridgeHost::lookupDeviceParentHub(std::uint16_t connectionId, std::uint32_t address,
                                           std::uint32_t& parentHubAddress,
                                           std::array<std::uint8_t, 16>& parentHubContainerID,
                                           std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort,
                                           bool& found)
{
    if (!table) {
        found = false;
        return;
    }
    table->lookupDeviceParentHub(connectionId, address, parentHubAddress, parentHubContainerID,
                                 parentHubContainerIDPrefix, parentHubPort, found);
}
