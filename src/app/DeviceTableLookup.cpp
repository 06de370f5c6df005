#include "app/DeviceTableLookup.h"

#include "app/LocalApplication.h"

const ConnectionEvent* TableDevice::server() const
{
    return record ? record->connection.get() : nullptr;
}

TableDevice findTableDevice(LocalApplication& app, std::uint16_t connectionId, std::uint32_t address)
{
    TableDevice found;
    ConnectionState* record = app.getServerTable()->recordHeld(connectionId);
    if (!record || !record->connection)
        return found;
    found.record = record;
    found.device = ServerTable::findDevice(*record, address, connectionId);
    return found;
}

wxString serverKeyFor(LocalApplication& app, const ConnectionEvent& server, const wxString& serverSerial)
{
    return app.getQualifiedServerName(server.serverName, serverSerial, server.interfaceName);
}

wxString serverKeyFor(LocalApplication& app, const ConnectionEvent& server)
{
    return serverKeyFor(app, server, server.serverSerial);
}

bool boundToThisClient(const DeviceEvent& device)
{
    return device.connectionUUID == device.boundConnectionUUID;
}
