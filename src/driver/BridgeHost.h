#pragma once
// What the USB device bridge reaches in the rest of the program: the
// connections (a message to send to one, a connection's name and server
// version), the identity of a used device from the table of servers and
// devices (for the OS-device answers) and the message-trace switch. The
// program's implementation is app/ApplicationBridgeHost; tests give their own.
// Implementations are called from the bridge's threads and the main thread.

#include "connection/ProtocolMessage.h"

#include <array>
#include <cstdint>
#include <wx/string.h>

class BridgeHost {
public:
    virtual ~BridgeHost() = default;

    // Queues msg on the send queue of the connection; false when no
    // connection has the id (msg is then freed).
    virtual bool sendToConnection(std::uint16_t connectionId, MessagePtr msg) = 0;
    // The version the connection's server reported; false when no connection has the id.
    virtual bool serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version) = 0;
    // The connection's serial; empty when no connection has the id.
    virtual wxString connectionName(std::uint16_t connectionId) = 0;
    // The table's look-ups of a device (as ServerTable's); found is false
    // when there is no such device or no table.
    virtual wxString lookupDeviceSerial(std::uint16_t connectionId, std::uint32_t address, std::uint16_t& idVendor,
                                        std::uint16_t& idProduct, bool& found) = 0;
    virtual void lookupDeviceParentHub(std::uint16_t connectionId, std::uint32_t address,
                                       std::uint32_t& parentHubAddress,
                                       std::array<std::uint8_t, 16>& parentHubContainerID,
                                       std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort,
                                       bool& found) = 0;
    // True while every driver message is to be traced ("-m", "traceMsgs=on").
    virtual bool traceDriverMessages() = 0;
    // A bound device found every virtual port taken and is being released;
    // called before the release is queued. Transmit thread.
    virtual void deviceWaitsForPort(std::uint16_t /*connectionId*/, std::uint32_t /*address*/) {}
    // A detach has given a virtual port back. Transmit thread.
    virtual void virtualPortFreed() {}
};
