#include "driver/LinuxClientDriver.h"

#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "driver/LinuxVhciKernel.h"
#include "driver/VhciPortFinder.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"
#include "events/QualifiedAddressPayload.h"
#include "events/SetDebugLevelPayload.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/log.h>

namespace {

constexpr std::size_t kBindSpeedOffset = 4;
constexpr std::size_t kBindDescriptorOffset = 5;
constexpr std::size_t kBindNameOffset = kBindDescriptorOffset + AttachedDevice::kDescriptorBlockSize;
constexpr std::uint8_t kWireSuperSpeed = 3;
constexpr std::int32_t kMessageBoxWarning = 0x104;

unsigned long errorNumber(int e)
{
    return static_cast<unsigned long>(e);
}

// The device's wire speed byte; 0 when the payload stops short of it.
std::uint8_t bindAckSpeed(const ProtocolMessage& ack)
{
    const auto payload = ack.payload();
    return payload.size() > kBindSpeedOffset ? payload[kBindSpeedOffset] : 0;
}

// The device name that follows the descriptor block, read no further than the payload.
wxString bindAckDeviceName(const ProtocolMessage& ack)
{
    const auto payload = ack.payload();
    if (payload.size() <= kBindNameOffset)
        return wxString();
    const auto name = payload.subspan(kBindNameOffset);
    const auto end = std::find(name.begin(), name.end(), std::uint8_t{0});
    const std::string text(name.begin(), end);
    wxString s = wxString::FromUTF8(text.c_str(), text.size());
    return s.empty() && !text.empty() ? wxString::From8BitData(text.c_str(), text.size()) : s;
}

} // namespace

LinuxClientDriver::LinuxClientDriver(std::unique_ptr<BridgeHost> host, bool daemonMode)
    : ClientDriverCore(std::move(host)), ownedKernel_(std::make_unique<LinuxVhciKernel>()), kernel_(*ownedKernel_),
      options_(), daemonMode_(daemonMode), replier_(pending_, attached_), translator_(*this, pending_, attached_)
{
}

LinuxClientDriver::LinuxClientDriver(BridgeHost& host, VhciKernel& kernel, Options options)
    : ClientDriverCore(host), kernel_(kernel), options_(std::move(options)), replier_(pending_, attached_),
      translator_(*this, pending_, attached_)
{
}

LinuxClientDriver::LinuxClientDriver(BridgeHost& host, VhciKernel& kernel) : LinuxClientDriver(host, kernel, Options())
{
}

LinuxClientDriver::~LinuxClientDriver()
{
    stop();
}

// ---- start and stop (main thread) ----

bool LinuxClientDriver::start(Application*)
{
    if (running_.load())
        return true;
    std::string release;
    int error = 0;
    if (!kernel_.kernelRelease(release, error)) {
        wxLogError("Error %d calling uname, %s", error, std::strerror(error));
        return false;
    }
    VhciKernel::parseKernelRelease(release, kernelMajor_, kernelMinor_);
    layout_ = VhciKernel::layoutFor(kernelMajor_, kernelMinor_);
    {
        std::lock_guard<std::mutex> lock(txEndLock_);
        txDone_ = false;
    }
    if (const ThreadStart started = txThread_.start([this] { driverTxThreadRoutine(); }); !started) {
        wxLogError("The USB device bridge cannot start its transmit thread (%s)", started.refusal.c_str());
        return false;
    }
    setWaitForRoom(true);
    running_.store(true);
    return true;
}

void LinuxClientDriver::stop()
{
    // A second stop finds nothing running.
    if (!running_.exchange(false))
        return;
    // Answers for devices being detached are not worth waiting for.
    setWaitForRoom(false);
    queueUnbindForEveryBoundDevice();
    if (txThread_.joinable()) {
        // Taken after the unbind acknowledgements queued above, so every
        // device is detached before the thread ends.
        driverTxPut(nullptr, 0);
        std::unique_lock<std::mutex> lock(txEndLock_);
        if (!txEnded_.wait_for(lock, options_.stopGrace, [this] { return txDone_; })) {
            lock.unlock();
            // A kernel that no longer reads must not hold the stop: shut
            // sockets end a write blocked on it.
            wxLogError("The USB device bridge's transmit thread did not end; closing the device sockets");
            shutdownChannels();
        }
        if (lock.owns_lock())
            lock.unlock();
        txThread_.join();
    }
    // The transmit thread alone started receive threads. They end when the
    // kernel closes its end (after the detach); a socket it kept open (a
    // detach that failed) is shut here so that no receive thread can hold
    // the stop.
    shutdownChannels();
    joinReceiveThreads();
}

void LinuxClientDriver::shutdownChannels()
{
    std::lock_guard<std::mutex> lock(rxThreadsLock_);
    for (const std::weak_ptr<UsbipChannel>& channel : rxChannels_)
        if (std::shared_ptr<UsbipChannel> c = channel.lock())
            c->shutdown();
}

void LinuxClientDriver::joinReceiveThreads()
{
    rxThreads_.joinAll();
    std::lock_guard<std::mutex> lock(rxThreadsLock_);
    rxChannels_.clear();
}

void LinuxClientDriver::handleSetDriverDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload p;
    if (!readPayload(event, p))
        return;
    int error = 0;
    if (!kernel_.setUsbfsSnoop(p.enabled, p.sessionTag.utf8_string(), error))
        std::fprintf(stderr, "Error %d setting driver debug level, %s\n", error, std::strerror(error));
}

// ---- receive threads ----

bool LinuxClientDriver::startReceiveThread(const std::shared_ptr<UsbipChannel>& channel)
{
    rxThreads_.reapEnded();
    std::lock_guard<std::mutex> lock(rxThreadsLock_);
    rxChannels_.remove_if([](const std::weak_ptr<UsbipChannel>& c) { return c.expired(); });
    // The routine takes the thread's only hold on the socket, so that it is
    // let go as the routine ends.
    const ThreadStart started =
        rxThreads_.start([this, channel]() mutable { usbipRxThreadRoutine(std::move(channel)); });
    if (!started) {
        wxLogError("usbip socket not served: no thread for it (%s)", started.refusal.c_str());
        return false;
    }
    rxChannels_.push_back(channel);
    return true;
}

// ---- receive threads: each reads its socket's requests ----

void LinuxClientDriver::usbipRxThreadRoutine(std::shared_ptr<UsbipChannel> channel)
{
    UsbipRequestReader reader;
    for (;;) {
        const UsbipRequestReader::Outcome outcome = reader.readFrom(channel->fd());
        if (outcome != UsbipRequestReader::Outcome::Complete) {
            UsbipRequestTranslator::logReceiveFailure(outcome, reader);
            break;
        }
        if (!translator_.translate(reader, channel))
            break;
    }
    // Requests of this socket are never answered now; no reply may reach
    // the socket once it is shut.
    channel->shutdown();
    pending_.discardChannel(channel.get());
    channel.reset();
}

// ---- the transmit thread: attach, detach and queued answers ----

void LinuxClientDriver::driverTxThreadRoutine()
{
    for (;;) {
        const TxEntry entry = driverTxBlockingTake();
        const MessagePtr& m = entry.message;
        if (!m)
            break;
        const std::uint8_t type = m->type();
        if (type == MSG_CONNECTION_CLOSED)
            releaseConnection(static_cast<std::uint16_t>(m->address() & 0xffff));
        else if (type == MSG_DEVICE_BIND_ACK)
            attachFromBindAck(*m, entry.connectionId);
        else if (type == MSG_DEVICE_UNBIND_ACK)
            handleDeviceUnbindAckMsg(*m, entry.connectionId);
        else
            replier_.translateToUSBIP(*m, entry.connectionId);
    }
    // A bind answer taken after the stop queued its detaches (or one the
    // bound-device map never saw) is attached all the same: the stop leaves
    // nothing attached.
    for (const AttachedDeviceTable::Key& key : attached_.keys()) {
        wxLogMessage("Detaching device %u of connection %u as the bridge stops", static_cast<unsigned>(key.address),
                     static_cast<unsigned>(key.connectionId));
        detachDevice(key);
    }
    std::lock_guard<std::mutex> lock(txEndLock_);
    txDone_ = true;
    txEnded_.notify_all();
}

void LinuxClientDriver::deliverAnswer(MessagePtr msg, std::uint16_t connectionId)
{
    if (!msg)
        return;
    traceToDriver(*msg);
    // A device detached meanwhile has no pending requests left, and a shut
    // channel takes no reply: nothing here can reach a closed device.
    replier_.translateToUSBIP(*msg, connectionId);
}

void LinuxClientDriver::refuseSuperSpeed(const ProtocolMessage& ack, std::uint16_t connectionId)
{
    const wxString name = bindAckDeviceName(ack);
    wxLogMessage("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or port, OR use Linux kernel 4.13 or "
                 "later",
                 name);
    QualifiedAddressPayload p;
    p.address = ack.address();
    p.connectionId = connectionId;
    queuePayload(EVENT_PERFORM_STOP_USING_DEVICE, p);
    queuePayload(EVENT_DISPLAY_SINGLE_MESSAGE_BOX,
                 MessageBoxEvent(wxString::Format("\"%s\" is a USB 3.0 device, please plug it into a USB 2.0 hub or "
                                                  "port before using.\nOR use Linux kernel 4.13 or later",
                                                  name),
                                 kMessageBoxWarning));
}

void LinuxClientDriver::attachFromBindAck(const ProtocolMessage& ack, std::uint16_t connectionId)
{
    if (!running_.load()) {
        // The stop detaches everything and the connections close after it.
        wxLogMessage("Device %u of connection %u not attached: the bridge is stopping",
                     static_cast<unsigned>(ack.address()), static_cast<unsigned>(connectionId));
        return;
    }
    if (bindAckSpeed(ack) == kWireSuperSpeed && layout_ == VhciLayout::Single) {
        refuseSuperSpeed(ack, connectionId);
        return;
    }
    const AttachedDeviceTable::Key key{ack.address(), connectionId};
    const int port = bindDevice(ack, connectionId);
    if (port >= 0) {
        waitingForPort_.erase(key);
        addBoundDevice({ack.address(), connectionId}, static_cast<std::uint16_t>(port + 1));
        return;
    }
    if (port == VhciPortFinder::kNoFreePort) {
        // Told before the release is queued, so the application holds the
        // device back before its server reports it free again.
        waitingForPort_.insert(key);
        host().deviceWaitsForPort(connectionId, ack.address());
    }
    // The server releases the device again.
    QualifiedAddressPayload p;
    p.address = ack.address();
    p.connectionId = connectionId;
    queuePayload(EVENT_PERFORM_STOP_USING_DEVICE, p);
}

int LinuxClientDriver::usbip_vhci_get_free_port(std::uint32_t attachSpeed, bool reportNoFreePort)
{
    return VhciPortFinder::findFreePort(kernel_, layout_, attachSpeed, reportNoFreePort);
}

int LinuxClientDriver::bindDevice(const ProtocolMessage& ack, std::uint16_t connectionId)
{
    const auto payload = ack.payload();
    const std::uint32_t address = ack.address();
    const AttachedDeviceTable::Key key{address, connectionId};
    // A second bind acknowledgement for an attached device would take a
    // second port and lose the first, which could then never be detached.
    if (std::optional<std::uint32_t> port = attached_.port(key)) {
        wxLogMessage("Device %u of connection %u is attached already (port %u)", static_cast<unsigned>(address),
                     static_cast<unsigned>(connectionId), static_cast<unsigned>(*port));
        return static_cast<int>(*port);
    }
    const std::uint32_t attachSpeed = VhciKernel::attachSpeedFor(bindAckSpeed(ack));
    const int port = usbip_vhci_get_free_port(attachSpeed, waitingForPort_.count(key) == 0);
    if (port < 0)
        return port;
    // A connected pair instead of a connection to a named listener: a name
    // is open to every local user, who could bind it first (no attach at
    // all) or connect to it. What the kernel gets is the same.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        const int e = errno;
        wxLogError("socket create failed, error %lu (%s)", errorNumber(e), std::strerror(e));
        return -1;
    }
    const int fd = pair[0]; // the kernel's end
    auto channel = std::make_shared<UsbipChannel>(pair[1]);
    if (!startReceiveThread(channel)) {
        ::close(fd);
        return -1;
    }
    // 0 is no local address: the device's requests could reach no server.
    const std::uint8_t devid = compressAddress(address, connectionId);
    std::string line;
    if (devid == 0 || !VhciKernel::attachLine(static_cast<unsigned>(port), fd, devid, attachSpeed, line)) {
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", static_cast<unsigned>(address),
                   port);
        channel->shutdown();
        ::close(fd);
        return -1;
    }
    // Recorded before the kernel has the socket, so that its first
    // requests find the device.
    const auto block = payload.size() > kBindDescriptorOffset ? payload.subspan(kBindDescriptorOffset)
                                                              : std::span<const std::uint8_t>();
    attached_.insert(key, AttachedDeviceTable::make(static_cast<std::uint32_t>(port), block));
    const VhciFileResult r = kernel_.writeAttach(layout_, line);
    if (!r.ok()) {
        if (r.failedStep == VhciFileStep::Open)
            wxLogError("Open error %lu while attaching device to the virtual host controller", errorNumber(r.error));
        else
            wxLogError("Write error %lu while attaching device to the virtual host controller", errorNumber(r.error));
        wxLogError("Error attaching remote device %u to vhci_hcd virtual port %d", static_cast<unsigned>(address),
                   port);
        attached_.remove(key);
        channel->shutdown();
        ::close(fd);
        return -1;
    }
    // The kernel keeps its own reference to the socket.
    ::close(fd);
    return port;
}

void LinuxClientDriver::handleDeviceUnbindAckMsg(const ProtocolMessage& ack, std::uint16_t connectionId)
{
    detachDevice({ack.address(), connectionId});
}

void LinuxClientDriver::detachDevice(const AttachedDeviceTable::Key& key)
{
    if (std::unique_ptr<AttachedDevice> device = attached_.remove(key)) {
        const VhciFileResult r = kernel_.writeDetach(layout_, VhciKernel::detachLine(static_cast<int>(device->port)));
        if (r.ok()) {
            host().virtualPortFreed();
        } else {
            if (r.failedStep == VhciFileStep::Open)
                wxLogError("Open error %lu when detaching device from virtual host controller", errorNumber(r.error));
            else
                wxLogError("Write error %lu when detaching device from virtual host controller", errorNumber(r.error));
            wxLogError("Failed to detach device from vhci_hcd");
            // The kernel may keep the device and go on using its number.
            const std::uint8_t number = addressTable().numberOf(key.address, key.connectionId);
            addressTable().hold(number);
            wxLogError("Local address %u stays taken: the kernel may still hold its device",
                       static_cast<unsigned>(number));
        }
    }
    removeBoundDevice({key.address, key.connectionId});
}

void LinuxClientDriver::releaseConnection(std::uint16_t connectionId)
{
    // A bind answer still queued when the connection closed was attached
    // after the bridge released the connection's bound devices: it is
    // detached now, before its local address can go to another server.
    for (const AttachedDeviceTable::Key& key : attached_.keysOf(connectionId)) {
        wxLogMessage("Detaching device %u of closed connection %u", static_cast<unsigned>(key.address),
                     static_cast<unsigned>(key.connectionId));
        detachDevice(key);
    }
    std::erase_if(waitingForPort_, [connectionId](const auto& k) { return k.connectionId == connectionId; });
    addressTable().freeConnection(connectionId);
}
