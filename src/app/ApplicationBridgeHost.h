#pragma once
// The bridge's view of the program's application object: its connection
// manager, its server table and its message-trace switch.
// The application must outlive this object; callable from any thread (the
// connection manager pointer is set before the bridge exists and cleared
// only after it is deleted).

#include "driver/BridgeHost.h"

class LocalApplication;

class ApplicationBridgeHost : public BridgeHost {
public:
    explicit ApplicationBridgeHost(LocalApplication& application);

    bool sendToConnection(std::uint16_t connectionId, MessagePtr msg) override;
    bool serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version) override;
    wxString connectionName(std::uint16_t connectionId) override;
    wxString lookupDeviceSerial(std::uint16_t connectionId, std::uint32_t address, std::uint16_t& idVendor,
                                std::uint16_t& idProduct, bool& found) override;
    void lookupDeviceParentHub(std::uint16_t connectionId, std::uint32_t address, std::uint32_t& parentHubAddress,
                               std::array<std::uint8_t, 16>& parentHubContainerID,
                               std::uint8_t& parentHubContainerIDPrefix, std::uint8_t& parentHubPort,
                               bool& found) override;
    bool traceDriverMessages() override;
    void deviceWaitsForPort(std::uint16_t connectionId, std::uint32_t address) override;
    void virtualPortFreed() override;

private:
    LocalApplication& application_; // not owned
};
