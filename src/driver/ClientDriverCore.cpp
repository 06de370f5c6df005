#include "driver/ClientDriverCore.h"

#include "base/ByteReader.h"
#include "base/ByteWriter.h"
#include "base/Product.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/OSDeviceAddedPayload.h"
#include "events/OsDeviceBoundEventPayload.h"
#include "events/PayloadAccess.h"

#include <cstring>
#include <wx/app.h>
#include <wx/log.h>

namespace {

using Core = ClientDriverCore;

// Pairs a message type with its handler. Types without a pair keep a null slot in handlers_ and
// are logged and freed on arrival.
struct MessageBinding {
    std::uint8_t type;
    Core::MessageHandler handler;
};

// MSG_DRIVER_6 has an entry too: it is consumed by the default platform
// hook, whatever a platform makes of its own hook.
constexpr MessageBinding kMessageTable[] = {
    {MSG_HUB_LOGIN_ACK, &Core::handleHubLoginAck},
    {MSG_DRIVER_6, &Core::handleDriverPlatformMsg},
    {MSG_CTRL_TRANSFER, &Core::handleCtrlTransfer},
    {MSG_BULK_INT_TRANSFER, &Core::routeDriverMsg},
    {MSG_DRIVER_20, &Core::routeDriverMsg},
    {MSG_DRIVER_22, &Core::routeDriverMsg},
    {MSG_CLEAR_HALT, &Core::routeDriverMsg},
    {MSG_DRIVER_28, &Core::routeDriverMsg},
    {MSG_UNLINK, &Core::routeDriverMsg},
    {MSG_DRIVER_33, &Core::routeDriverMsg},
    {MSG_STOP_USING_DEVICE, &Core::routeDriverMsg},
    {MSG_ISO_TRANSFER, &Core::routeIsoTransfer},
    {MSG_DRIVER_50, &Core::routeDriverMsg50},
    {MSG_DRIVER_51, &Core::routeDriverMsg51},
    {MSG_DRIVER_53, &Core::handleDriverPlatformMsg},
    {MSG_DRIVER_59, &Core::routeDriverMsg},
    {MSG_DRIVER_70, &Core::routeDriverMsg},
    {MSG_DRIVER_72, &Core::routeDriverMsg},
    {MSG_DRIVER_74, &Core::routeDriverMsg},
};

// Binding and unbinding both walk this table, so the two cannot drift apart. The array size is
// part of eventTable's return type and must change with the number of rows.
const std::array<Core::EventBinding, 10> kEventTable = {{
    {EVENT_STOP_DRIVER, &Core::handleStopDriver},
    {EVENT_CONNECTION_STATE, &Core::handleConnectionClosed},
    {EVENT_SET_DRIVER_DEBUG_LEVEL, &Core::handleSetDriverDebugLevel},
    {EVENT_DRIVER_COMMAND, &Core::handleDriverCommand},
    {EVENT_OS_TTY_DEVICE_ADDED, &Core::handleOSTtyDeviceAdded},
    {EVENT_OS_VIDEO_DEVICE_ADDED, &Core::handleOSVideoDeviceAdded},
    {EVENT_OS_DEVICE_ADDED_A, &Core::handleOSDeviceAddedA},
    {EVENT_OS_DEVICE_ADDED_B, &Core::handleOSDeviceAddedB},
    {EVENT_OS_DEVICE_ADDED_C, &Core::handleOSDeviceAddedC},
    {EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED, &Core::handleOSAudioCaptureDeviceAdded},
}};

// The SET_FEATURE form answered here: bmRequestType 0x01, bRequest 3,
// wValue 0, wIndex 0x0100, wLength 0.
constexpr std::uint8_t kLocalSetFeature[8] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
// The eight setup bytes start here in a control transfer's payload, so a payload shorter than 16
// bytes cannot match the local form.
constexpr std::size_t kSetupOffset = 8;

MessagePtr headerOnly(std::uint8_t type, std::uint32_t address)
{
    MessagePtr m = allocateMessage(type, 0);
    if (m)
        m->setAddress(address);
    return m;
}

} // namespace

ClientDriverCore::ClientDriverCore(BridgeHost& host) : host_(host)
{
    setHandlerTable();
    bindEvents();
}

// ownedHost_ is declared before host_ and is therefore initialized first; swapping the members
// would bind the reference through an empty pointer.
ClientDriverCore::ClientDriverCore(std::unique_ptr<BridgeHost> host) : ownedHost_(std::move(host)), host_(*ownedHost_)
{
    setHandlerTable();
    bindEvents();
}

ClientDriverCore::~ClientDriverCore()
{
    unbindEvents();
}

const std::array<ClientDriverCore::EventBinding, 10>& ClientDriverCore::eventTable()
{
    return kEventTable;
}

void ClientDriverCore::setHandlerTable()
{
    for (const MessageBinding& b : kMessageTable)
        handlers_[b.type] = b.handler;
}

// The array has 255 slots, so type 255 would index past its end; the test turns it into a null
// handler.
ClientDriverCore::MessageHandler ClientDriverCore::handlerFor(std::uint8_t type) const
{
    return type < kHandlerCount ? handlers_[type] : nullptr;
}

void ClientDriverCore::bindEvents()
{
    // Without an application object nothing is bound and eventsBound_ stays false, which makes the
    // later unbind a no-op.
    if (!wxTheApp)
        return;
    for (const EventBinding& b : kEventTable)
        wxTheApp->Bind(wxEVT_THREAD, b.handler, this, b.id);
    eventsBound_ = true;
}

void ClientDriverCore::unbindEvents()
{
    // The flag makes repeated calls harmless: handleStopDriver unbinds, and the destructor calls
    // this again.
    if (!eventsBound_ || !wxTheApp)
        return;
    for (const EventBinding& b : kEventTable)
        wxTheApp->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    eventsBound_ = false;
}

// ---- ClientDriver ----

void ClientDriverCore::beforeUnbind(std::uint32_t) {}

void ClientDriverCore::handleDriverCommand(wxThreadEvent&) {}

int ClientDriverCore::boundDeviceCount()
{
    std::lock_guard<std::mutex> lock(boundLock_);
    return static_cast<int>(boundDevices_.size());
}

void ClientDriverCore::handlePlatformMsg(MessagePtr, std::uint16_t) {}

std::uint8_t ClientDriverCore::driverVersion() const
{
    std::lock_guard<std::mutex> lock(versionLock_);
    return driverVersion_;
}

// ---- the driver-send queue ----

void ClientDriverCore::driverTxPut(MessagePtr msg, std::uint16_t connectionId)
{
    if (txQueue_.put({std::move(msg), connectionId}) == QueueBound::Admission::FirstDrop)
        wxLogError("The USB device bridge's queue is full (%u answers): answers dropped",
                   static_cast<unsigned>(kMaxQueuedAnswers));
}

void ClientDriverCore::setWaitForRoom(bool wait)
{
    txQueue_.setWaiting(wait);
}

std::size_t ClientDriverCore::queuedAnswers()
{
    return txQueue_.counted();
}

bool ClientDriverCore::isBoundedEntry(const MessagePtr& msg)
{
    if (!msg)
        return false;
    const std::uint8_t type = msg->type();
    return type != MSG_DEVICE_BIND_ACK && type != MSG_DEVICE_UNBIND_ACK && type != MSG_CONNECTION_CLOSED;
}

ClientDriverCore::TxEntry ClientDriverCore::driverTxBlockingTake()
{
    TxEntry e = txQueue_.take();
    if (e.message)
        traceToDriver(*e.message);
    return e;
}

void ClientDriverCore::traceToDriver(const ProtocolMessage& message)
{
    if (host_.traceDriverMessages())
        wxLogMessage("u->d:%02d %02d", static_cast<int>(message.type()), static_cast<int>(message.address()));
}

std::uint8_t ClientDriverCore::compressAddress(std::uint32_t deviceAddress, std::uint32_t connectionId)
{
    return addresses_.compressAddress(deviceAddress, connectionId);
}

// ---- dispatch and routing ----

void ClientDriverCore::handleDriverRxMsg(MessagePtr msg)
{
    handleDriverRxMsg(std::move(msg), 0);
}

void ClientDriverCore::handleDriverRxMsg(MessagePtr msg, std::uint16_t connectionId)
{
    if (!msg)
        return;
    const std::uint8_t type = msg->type();
    const MessageHandler handler = handlerFor(type);
    if (!handler) {
        wxLogWarning("ClientDriver no handler function for msg %d", static_cast<int>(type));
        return;
    }
    if (host_.traceDriverMessages())
        wxLogMessage("d->u:%02d %02d", static_cast<int>(type), static_cast<int>(msg->address()));
    (this->*handler)(std::move(msg), connectionId);
}

void ClientDriverCore::routeDriverMsg(MessagePtr msg, std::uint16_t connectionId)
{
    // With no connection left to carry it (server gone mid-transfer) the
    // message is dropped.
    host_.sendToConnection(connectionId, std::move(msg));
}

bool ClientDriverCore::serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version)
{
    return host_.serverVersion(connectionId, version);
}

void ClientDriverCore::routeIsoTransfer(MessagePtr msg, std::uint16_t connectionId)
{
    std::array<std::uint8_t, 3> v{};
    if (!serverVersion(connectionId, v))
        return;
    if (v[0] > 3 || (v[0] == 3 && v[1] >= 8))
        msg->setType(MSG_ISO_TRANSFER_V2);
    routeDriverMsg(std::move(msg), connectionId);
}

// The two tests below compare byte by byte, as servers have always been
// told apart, not as whole version numbers.
void ClientDriverCore::routeDriverMsg50(MessagePtr msg, std::uint16_t connectionId)
{
    std::array<std::uint8_t, 3> v{};
    if (!serverVersion(connectionId, v))
        return;
    if (v[0] <= 1 && v[1] <= 8 && v[2] <= 1)
        msg->setType(MSG_CLEAR_HALT);
    routeDriverMsg(std::move(msg), connectionId);
}

void ClientDriverCore::routeDriverMsg51(MessagePtr msg, std::uint16_t connectionId)
{
    std::array<std::uint8_t, 3> v{};
    if (!serverVersion(connectionId, v))
        return;
    if (v[0] <= 1 && v[1] <= 8 && v[2] <= 7)
        msg->setType(MSG_DRIVER_22);
    routeDriverMsg(std::move(msg), connectionId);
}

void ClientDriverCore::handleDriverPlatformMsg(MessagePtr msg, std::uint16_t connectionId)
{
    if (msg->type() == MSG_DRIVER_6) {
        ClientDriverCore::handlePlatformMsg(std::move(msg), connectionId);
        return;
    }
    handlePlatformMsg(std::move(msg), connectionId);
}

void ClientDriverCore::handleCtrlTransfer(MessagePtr msg, std::uint16_t connectionId)
{
    const auto payload = msg->payload();
    const bool local = payload.size() >= kSetupOffset + sizeof kLocalSetFeature &&
                       std::memcmp(payload.data() + kSetupOffset, kLocalSetFeature, sizeof kLocalSetFeature) == 0;
    if (!local) {
        routeDriverMsg(std::move(msg), connectionId);
        return;
    }
    ProtocolMessage::Header h = msg->header();
    h.type = MSG_CTRL_TRANSFER_ACK;
    h.timeout = 0;
    h.payloadLength = 16;
    MessagePtr ack = allocateMessage(h);
    if (ack) {
        ByteWriter w(16);
        w.bytes(kLocalSetFeature, sizeof kLocalSetFeature).u32le(0).u32le(0);
        std::memcpy(ack->payload().data(), w.data().data(), w.size());
        deliverAnswer(std::move(ack), connectionId);
    }
}

void ClientDriverCore::handleHubLoginAck(MessagePtr msg, std::uint16_t)
{
    std::uint8_t version = kUnknownDriverVersion;
    if (msg->payloadLength() >= 2) {
        version = msg->payload()[1];
        std::lock_guard<std::mutex> lock(versionLock_);
        driverVersion_ = version;
    }
    wxLogInfo("Connected to the %s Driver (Version %d)", kProductName, static_cast<int>(version));
    driverLogin_.notify_one();
}

// ---- bound-device map ----

bool ClientDriverCore::addBoundDevice(const DeviceKey& key, std::uint16_t value)
{
    std::lock_guard<std::mutex> lock(boundLock_);
    // emplace leaves an existing entry and its value untouched, and its flag tells the caller
    // whether the key was new.
    return boundDevices_.emplace(key, value).second;
}

void ClientDriverCore::removeBoundDevice(const DeviceKey& key)
{
    std::lock_guard<std::mutex> lock(boundLock_);
    boundDevices_.erase(key);
}

std::vector<std::pair<ClientDriverCore::DeviceKey, std::uint16_t>> ClientDriverCore::boundDevices()
{
    std::lock_guard<std::mutex> lock(boundLock_);
    // A copy, so callers can walk it without the lock; it may be out of date by the time they do.
    return {boundDevices_.begin(), boundDevices_.end()};
}

void ClientDriverCore::queueUnbindForEveryBoundDevice()
{
    std::lock_guard<std::mutex> lock(boundLock_);
    for (const auto& [key, value] : boundDevices_)
        if (MessagePtr m = headerOnly(MSG_DEVICE_UNBIND_ACK, key.address))
            driverTxPut(std::move(m), key.connectionId);
    boundDevices_.clear();
}

// ---- thread-event handlers ----

void ClientDriverCore::handleStopDriver(wxThreadEvent&)
{
    // Unbinding comes before stop(), so none of the table's events reaches this object once
    // stopping has begun. The connection manager's stop event is queued after stop() returns.
    unbindEvents();
    stop();
    queueEvent(EVENT_STOP_CONNECTION_MANAGER);
}

void ClientDriverCore::handleConnectionClosed(wxThreadEvent& event)
{
    event.Skip();
    if (!payloadIs<ConnectionEvent>(event))
        return;
    ConnectionEvent c;
    readPayload(event, c);
    if (c.state != ConnectionEvent::STATE_CLOSED)
        return;
    std::lock_guard<std::mutex> lock(boundLock_);
    for (auto it = boundDevices_.begin(); it != boundDevices_.end();) {
        if (it->first.connectionId != c.connectionId) {
            ++it;
            continue;
        }
        if (MessagePtr m = headerOnly(MSG_DEVICE_UNBIND_ACK, it->first.address))
            driverTxPut(std::move(m), c.connectionId);
        it = boundDevices_.erase(it);
    }
    if (MessagePtr m = headerOnly(MSG_CONNECTION_CLOSED, c.connectionId))
        driverTxPut(std::move(m), c.connectionId);
}

// Finds which bound device owns the reported port and queues an event that names its server,
// serial and parent hub. Nothing is queued if any look-up fails, so a listener never gets a
// half-filled answer.
void ClientDriverCore::answerOsDevice(wxThreadEvent& event, int answerId)
{
    event.Skip();
    OSDeviceAddedPayload added;
    // Port 0 counts as no port and ends the search before the map is touched.
    if (!readPayload(event, added) || added.vhciPort == 0)
        return;
    std::lock_guard<std::mutex> lock(boundLock_);
    auto it = boundDevices_.begin();
    // The map is keyed by device, not by port, so the port has to be found by a linear search over
    // the values.
    while (it != boundDevices_.end() && it->second != added.vhciPort)
        ++it;
    if (it == boundDevices_.end())
        return;
    // Copied, and the lock stays held through the host's look-ups, so the entry cannot be removed
    // while its answer is put together. This relies on the bound-device lock being taken before
    // the locks the host may need.
    const DeviceKey key = it->first;
    OsDeviceBoundEventPayload answer;
    answer.serverName = host_.connectionName(key.connectionId);
    if (answer.serverName.empty())
        return; // the connection is gone
    bool found = false;
    answer.deviceSerial =
        host_.lookupDeviceSerial(key.connectionId, key.address, answer.idVendor, answer.idProduct, found);
    if (!found)
        return;
    host_.lookupDeviceParentHub(key.connectionId, key.address, answer.parentHubAddress, answer.parentHubContainerID,
                                answer.parentHubContainerIDPrefix, answer.parentHubPort, found);
    if (!found)
        return;
    answer.connectionId = key.connectionId;
    answer.address = key.address;
    answer.osDeviceName = added.deviceName;
    queuePayload(answerId, answer);
}

// This handler and the five below differ only in the answer's event id, which tells listeners what
// kind of device was matched.
void ClientDriverCore::handleOSTtyDeviceAdded(wxThreadEvent& event)
{
    answerOsDevice(event, EVENT_OS_TTY_DEVICE_BOUND);
}

void ClientDriverCore::handleOSVideoDeviceAdded(wxThreadEvent& event)
{
    answerOsDevice(event, EVENT_OS_VIDEO_DEVICE_BOUND);
}

void ClientDriverCore::handleOSDeviceAddedA(wxThreadEvent& event)
{
    answerOsDevice(event, EVENT_OS_DEVICE_BOUND_A);
}

void ClientDriverCore::handleOSDeviceAddedB(wxThreadEvent& event)
{
    answerOsDevice(event, EVENT_OS_DEVICE_BOUND_B);
}

void ClientDriverCore::handleOSDeviceAddedC(wxThreadEvent& event)
{
    answerOsDevice(event, EVENT_OS_DEVICE_BOUND_C);
}

void ClientDriverCore::handleOSAudioCaptureDeviceAdded(wxThreadEvent& event)
{
    answerOsDevice(event, EVENT_OS_AUDIO_CAPTURE_DEVICE_BOUND);
}
