#pragma once
// Records and a table for the tests of the server table and the texts built
// from it: a ServerTable over containers of the test's own, and builders of
// connection snapshots and device reports. Main thread only.

#include <cstdint>
#include <list>
#include <mutex>
#include <wx/string.h>

#include "app/ServerTable.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/ConnectionEvent.h"
#include "events/DeviceEvent.h"
#include "events/QualifiedAddressPayload.h"

namespace table_test {

// A connection snapshot; its uuid is made from the id so that every
// connection has its own.
inline ConnectionEvent connection(std::uint16_t id, std::int32_t state, const wxString& name = "office",
                                  const wxString& hostname = "hub1", const wxString& host = "192.0.2.1",
                                  std::int32_t port = 7575)
{
    ConnectionEvent c;
    c.connectionId = id;
    c.state = state;
    c.serverName = name;
    c.hostname = hostname;
    c.host = host;
    c.port = port;
    c.serverSerial = wxString::Format("SERIAL%u", static_cast<unsigned>(id));
    c.uuid.fill(static_cast<std::uint8_t>(0xA0 + id));
    return c;
}

// A device report as the protocol handler of that connection builds it.
// boundTo: 0 nobody, 1 this client (the connection's own uuid), 2 another client.
inline DeviceEvent device(const ConnectionEvent& server, std::uint32_t address, std::uint8_t state, int boundTo = 0,
                          const wxString& product = "USB Disk")
{
    DeviceEvent d;
    d.connectionId = server.connectionId;
    d.address = address;
    d.state = state;
    d.product = product;
    d.vendor = "Maker";
    d.idVendor = 0x0403;
    d.idProduct = 0x6001;
    d.serverSerial = server.serverSerial;
    d.serverName = server.serverName;
    d.serverInterfaceName = server.interfaceName;
    d.connectionUUID = server.uuid;
    if (boundTo == 1) {
        d.boundConnectionUUID = server.uuid;
        d.clientId = "me";
    } else if (boundTo == 2) {
        d.boundConnectionUUID.fill(0x55);
        d.clientId = "alice";
        d.boundConnectionIp = {192, 0, 2, 9};
    }
    return d;
}

// A ServerTable of the test's own; the server key is the serial.
struct OwnTable {
    ServerTable table{[this](const ConnectionEvent& c) { return serverKey(c); }};
    // The record of the connection id, or nullptr.
    ConnectionState* record(std::uint16_t id)
    {
        const auto held = table.hold();
        return table.recordHeld(id);
    }
    std::size_t recordCount()
    {
        std::size_t n = 0;
        table.readTable([&](const ConnectionStateMap& records) { n = records.size(); });
        return n;
    }
    // Replaced by tests that qualify server keys differently.
    std::function<wxString(const ConnectionEvent&)> serverKey = [](const ConnectionEvent& c) { return c.serverSerial; };
};

} // namespace table_test
