#pragma once
// A BridgeHost for tests: the connection manager and server table a test
// made (either may be null) and a message-trace switch the test flips.
// The fields may be set before the bridge is made; trace from any thread,
// and the port counts may be read from any thread.

#include "driver/BridgeHost.h"

#include <atomic>
#include <string>

class ConnectionManager;
class ServerTable;

class TestBridgeHost : public BridgeHost {
public:
    // Forwarded to manager and table; no connection or device while either is null.
    bool sendToConnection(std::uint16_t connectionId, MessagePtr msg) override;
    bool serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version) override;
    wxString connectionName(std::uint16_t connectionId) override;
    wxString lookupDeviceSerial(std::uint16_t connectionId, std::uint32_t address, std::uint16_t& idVendor,
                                std::uint16_t& idProduct, bool& found) override;
    void lookupDeviceParentHub(std::uint16_t connectionId, std::uint32_t address, std::uint32_t& parentHubAddress,
                               std::array<std::uint8_t, 16>& parentHubContainerID,
                               std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort,
                               bool& found) override;
    bool traceDriverMessages() override { return trace.load(); }
    // Counted (the bridge's transmit thread calls them).
    void deviceWaitsForPort(std::uint16_t, std::uint32_t address) override
    {
        lastWaitingAddress = address;
        ++portWaits;
    }
    void virtualPortFreed() override { ++portsFreed; }

    ConnectionManager* manager = nullptr;
    ServerTable* table = nullptr;
    std::atomic<bool> trace{false};
    std::atomic<int> portWaits{0};
    std::atomic<std::uint32_t> lastWaitingAddress{0};
    std::atomic<int> portsFreed{0};
};
