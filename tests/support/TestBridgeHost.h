#pragma once
// A BridgeHost for tests: the connection manager and server table a test
// made (either may be null), a message-trace switch the test flips, and an
// abstract usbip socket name of its own for every bridge, so that bridges
// of tests running at the same time never meet on one name.
// The fields may be set before the bridge is made; trace from any thread.

#include "driver/BridgeHost.h"

#include <atomic>
#include <string>

class TestBridgeHost : public BridgeHost {
public:
    ConnectionManager* connectionManager() override { return manager; }
    ServerTable* serverTable() override { return table; }
    bool traceDriverMessages() override { return trace.load(); }

    // "usbip_t<pid>_<n>": unique within the machine's network namespace.
    static std::string uniqueSocketName();

    ConnectionManager* manager = nullptr;
    ServerTable* table = nullptr;
    std::atomic<bool> trace{false};
};
