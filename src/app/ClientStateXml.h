#pragma once
// The client-state document answering "GET CLIENT STATE": under the root
// "state", one "server" element per server of the table, each holding
// its "connection" element and then one "device" element per device (hubs
// left out). Printed by tinyxml2 in its normal (indented) mode, without XML
// declaration or byte-order mark. This file also defines the records'
// toXmlElement members (ConnectionEvent, DeviceEvent).
// Main thread (the control API calls it while it handles a request); a
// ClientStateXml is a cheap view, made where it is needed.

#include <cstdint>
#include <wx/string.h>

class Application;
class ServerTable;

class ClientStateXml {
public:
    ClientStateXml(ServerTable& table, Application& app) : table_(table), app_(app) {}

    // Builds and prints the document with the connection-list lock held from
    // the first server read until the text is printed.
    wxString getClientStateXml();

    // The "connectedTime" text: the local-time seconds count shown as the
    // local wall-clock time it stands for, "%Y-%m-%dT%H:%M:%S".
    static wxString connectedTimeText(std::int64_t localSeconds);

private:
    ServerTable& table_;
    Application& app_;
};
