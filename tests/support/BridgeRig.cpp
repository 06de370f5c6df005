/*
 * Builds an in-process USB bridge around a loopback fake server, connects the client to it and
 * tears it down again. The constructor only presets settings and registers simulated devices;
 * start() then brings up server, manager and driver in that order and queues a server-found event
 * that makes the manager connect. Later requests also travel as queued events, so they take effect
 * only while the main thread pumps. Failures leave their reason in error_ and leave whatever was
 * already built to the destructor.
 */
#include "support/BridgeRig.h"

#include "connection/TCPTransport.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LookupStateChangePayload.h"
#include "events/QualifiedAddressPayload.h"
#include "lookup/StandardLookupServices.h"
#include "support/TestEventLoop.h"

#include <atomic>
#include <wx/log.h>

namespace {

using namespace std::chrono_literals;

} // namespace

BridgeRig::BridgeRig() : BridgeRig(Options{}) {}

// Members are initialised in the order the class declares them, so options comes first and device
// is complete before serverOptions() reads it. The other initialisers use options, because o has
// been moved from.
BridgeRig::BridgeRig(Options o)
    : options(std::move(o)), kernel(options.kernel), device(options.device), server(serverOptions(options, device)),
      host(server, options.host)
{
    TestEventLoop::ensureInitialized();
    // No multicast from the machine's own network; quick pings.
    app.presetBool("/General/AutoFind", false);
    // These presets are in place before start() hands app to the manager and the driver.
    app.presetLong("/Transport/PingInterval", 1);
    app.presetLong("/Transport/PingTimeout", options.pingTimeout);
    if (options.compressionLimit >= 0)
        app.presetLong("/Transport/CompressionLimit", options.compressionLimit);
    host.addDevice(options.deviceAddress, device);
    // With deviceAddress 7 and moreDevices 2, the extra devices get addresses 8 and 9. A deque
    // keeps its existing elements in place when it grows at the end, so references to earlier
    // devices stay valid.
    for (std::size_t i = 0; i < options.moreDevices; ++i)
        host.addDevice(options.deviceAddress + 1 + static_cast<std::uint32_t>(i), more.emplace_back(options.device));
    host.install();
}

BridgeRig::~BridgeRig()
{
    // Null when start() was not called or failed before making the driver.
    if (driver)
        driver->stop();
    // Waits for every thread that leased the bridge to let it go.
    bridgeSlot.withdraw();
    manager.reset();
    bridgeHost.manager = nullptr;
    driver.reset();
    server.stop();
    TestEventLoop::discardPendingEvents();
    // Lines the threads logged are written while the library still runs:
    // left for the program's exit they would be written after its teardown.
    wxLog::FlushActive();
}

FakeServer::Options BridgeRig::serverOptions(const Options& o, const SimulatedUsbDevice& device)
{
    FakeServer::Options s = o.server;
    for (std::size_t i = 0; s.devices.empty() && i <= o.moreDevices; ++i) {
        FakeDevice d;
        d.address = o.deviceAddress + static_cast<std::uint32_t>(i);
        d.idVendor = device.options().vendorId;
        d.idProduct = device.options().productId;
        d.product = device.options().product;
        d.deviceSerial = device.options().serial;
        s.devices.push_back(d);
    }
    return s;
}

bool BridgeRig::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    return TestEventLoop::pumpUntil(pred, timeout);
}

bool BridgeRig::start()
{
    if (!server.start()) {
        error_ = "fake server: " + server.lastError();
        return false;
    }
    ConnectionManager::Options m;
    m.manualScanDelay = 10ms;
    m.refreshStep = 10ms;
    m.autoFindDefault = false;
    manager = std::make_unique<ConnectionManager>(&app, &bridgeSlot, m, StandardLookupServices());
    // Set before the driver starts, since the driver is built on bridgeHost.
    bridgeHost.manager = manager.get();
    LinuxClientDriver::Options d;
    d.stopGrace = options.stopGrace;
    driver = std::make_unique<InspectableLinuxClientDriver>(
        bridgeHost, options.kernelInterface ? *options.kernelInterface : kernel, d);
    if (!driver->start(&app)) {
        error_ = "the bridge did not start";
        return false;
    }
    // Published only after a successful start; the destructor withdraws it before deleting the
    // manager and the driver.
    bridgeSlot.publish(driver.get());

    auto* t = new TCPTransport(-1, &app, "127.0.0.1", server.port(), false);
    LookupStateChangePayload p;
    p.transport = t; // the manager owns it from the event on
    p.serviceText = "bridge rig";
    queuePayload(EVENT_SERVER_FOUND, p);
    // The protocol handler exists once the client says it is ready.
    if (!pumpUntil([&] { return server.count(kFakeClientReady) > 0; })) {
        error_ = "the client did not get ready";
        return false;
    }
    return true;
}

void BridgeRig::requestUse(std::uint32_t address)
{
    QualifiedAddressPayload p;
    // Address 0 stands for the rig's first device, so with the default options it becomes 7.
    p.address = address ? address : options.deviceAddress;
    p.connectionId = connectionId();
    queuePayload(EVENT_PERFORM_USE_DEVICE, p);
}

void BridgeRig::requestStopUsing(std::uint32_t address)
{
    QualifiedAddressPayload p;
    p.address = address ? address : options.deviceAddress;
    p.connectionId = connectionId();
    queuePayload(EVENT_PERFORM_STOP_USING_DEVICE, p);
}

std::shared_ptr<KernelStandInDevice> BridgeRig::useDevice(std::chrono::milliseconds timeout)
{
    return useDevice(options.deviceAddress, timeout);
}

std::shared_ptr<KernelStandInDevice> BridgeRig::useDevice(std::uint32_t address, std::chrono::milliseconds timeout)
{
    // Taken before the request, so that index "before" is the first newcomer: with one device
    // attached it is 1, the wait ends at size 2, and element 1 is returned. This relies on the
    // list growing only at its end.
    const std::size_t before = kernel.attachedDevices().size();
    requestUse(address);
    if (!pumpUntil([&] { return kernel.attachedDevices().size() > before; }, timeout)) {
        error_ = "the device was not attached";
        return nullptr;
    }
    std::shared_ptr<KernelStandInDevice> d = kernel.attachedDevices()[before];
    // Polls with a zero wait so that this thread keeps pumping events in between. This wait gets
    // the full timeout again, so a call may take about twice the value passed.
    if (!pumpUntil([&] { return d->waitEnumerated(0ms); }, timeout)) {
        error_ = "the device was not enumerated";
        return nullptr;
    }
    // Enumeration that ended may still have failed; only the Configured state counts as success.
    if (d->state() != KernelStandInDevice::State::Configured) {
        error_ = "enumeration failed: " + d->enumerationError() + " " + d->dropReason();
        return nullptr;
    }
    return d;
}
