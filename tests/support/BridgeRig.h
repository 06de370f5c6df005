#pragma once
// The whole USB data path in one process, over real sockets: a fake server
// on loopback serving a simulated device behind the wire protocol
// (FakeUsbHost), the client's real connection manager, connection and
// protocol handler, the real Linux bridge (LinuxClientDriver), and the
// kernel stand-in in place of vhci_hcd, which enumerates an attached device
// and checks every reply as strictly as the kernel.
//
// Made, driven and destroyed on the main (test) thread, which must pump
// the thread events (the helpers below do). The stand-in's device may be
// used from any thread.

#include "connection/BridgeSlot.h"
#include "connection/ConnectionManager.h"
#include "support/FakeServer.h"
#include "support/FakeUsbHost.h"
#include "support/InspectableLinuxClientDriver.h"
#include "support/KernelStandIn.h"
#include "support/SimulatedUsbDevice.h"
#include "support/TestApplication.h"
#include "support/TestBridgeHost.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class BridgeRig {
public:
    struct Options {
        KernelStandIn::Options kernel;
        SimulatedUsbDevice::Options device;
        FakeUsbHost::Options host;
        FakeServer::Options server; // its device records are filled from the device
        std::uint32_t deviceAddress = 7;
        // More devices of the same kind at the addresses that follow.
        std::size_t moreDevices = 0;
        std::chrono::milliseconds stopGrace{5000};
        // "/Transport/PingTimeout" of the client in seconds: how long a
        // connection whose server has gone silent lives on.
        std::int32_t pingTimeout = 20;
        // "/Transport/CompressionLimit" of the client (its default when negative).
        std::int32_t compressionLimit = -1;
        // The kernel interface the bridge uses instead of the rig's stand-in
        // (not owned; must outlive the rig).
        VhciKernel* kernelInterface = nullptr;
    };

    BridgeRig();
    explicit BridgeRig(Options options);
    // Stops the bridge, deletes the connection manager and then the bridge,
    // stops the server, and writes out what the threads logged meanwhile. A test that
    // begins the manager's own stop (EVENT_STOP_DRIVER) awaits
    // EVENT_CONNECTION_MANAGER_STOPPED first, as the application does: the
    // manager cannot be deleted while its stop waits for the main thread.
    ~BridgeRig();
    BridgeRig(const BridgeRig&) = delete;
    BridgeRig& operator=(const BridgeRig&) = delete;

    // Starts the server, the manager and the bridge and connects to the
    // server; false with lastError() on failure.
    bool start();
    const std::string& lastError() const { return error_; }
    std::uint16_t connectionId() const { return 1; }

    // Asks the server for the device and waits until the stand-in has it
    // attached and enumerated; null (lastError) when that does not happen.
    std::shared_ptr<KernelStandInDevice> useDevice(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::shared_ptr<KernelStandInDevice> useDevice(std::uint32_t address,
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Only asks (the answer may be a refusal).
    void requestUse(std::uint32_t address = 0);
    // Asks the server to release the device (0: the first one).
    void requestStopUsing(std::uint32_t address = 0);
    // Pumps events until pred holds or the time passes.
    static bool pumpUntil(const std::function<bool()>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

    Options options;
    TestApplication app;
    KernelStandIn kernel;
    SimulatedUsbDevice device;
    std::deque<SimulatedUsbDevice> more; // at deviceAddress + 1, + 2, ...
    FakeServer server;
    FakeUsbHost host;
    TestBridgeHost bridgeHost;
    BridgeSlot bridgeSlot;
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<InspectableLinuxClientDriver> driver;

private:
    static FakeServer::Options serverOptions(const Options& o, const SimulatedUsbDevice& device);
    std::string error_;
};
