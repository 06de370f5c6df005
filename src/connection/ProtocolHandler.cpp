#include "connection/ProtocolHandler.h"

#include <atomic>
#include <system_error>

#include <tuple>
#include <wx/app.h>
#include <wx/log.h>

#include "base/LocalizedStrings.h"
#include "connection/BridgeSlot.h"
#include "connection/ClientDriver.h"
#include "connection/DeviceAnswerRewrite.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/ServerAnswers.h"
#include "connection/ServerRequests.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/AvailableGadgetsPayload.h"
#include "events/BindAckEvent.h"
#include "events/DeviceEvent.h"
#include "events/DeviceRecords.h"
#include "events/EncryptedRequest.h"
#include "events/EventBudget.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/IgnoreDevicePayload.h"
#include "events/ListReverseClientsAckPayload.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"
#include "events/PortPowerControlAckPayload.h"
#include "events/PortPowerControlPayload.h"
#include "events/QuafliedAddressTimePayload.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RemoteExecResponse.h"
#include "events/RenameServerByHostnamePortEvent.h"
#include "events/RenameServerPayload.h"
#include "events/ReversePayload.h"
#include "events/SendToGadgetPayload.h"
#include "events/ServerConfigChangedEvent.h"
#include "events/SetDeviceNicknamePayload.h"
#include "events/StartServerAdminPayload.h"
#include "events/StringPayload.h"
#include "events/ToggleSkyReachPayload.h"
#include "events/UnbindAckEvent.h"

namespace {

struct MessageBinding {
    std::uint8_t type;
    ProtocolHandler::MessageHandler handler;
};

using PH = ProtocolHandler;

constexpr MessageBinding kMessageTable[] = {
    {MSG_DEVICE_UNBIND_ACK, &PH::handleUnbindAckMsg},
    {MSG_CTRL_TRANSFER_ACK, &PH::handleCtrlTransferAck},
    {MSG_DEVICE_EVENT, &PH::handleDeviceEventMsg},
    {MSG_BULK_INT_TRANSFER_ACK, &PH::passAnswer},
    {MSG_DRIVER_21, &PH::passAnswer},
    {MSG_DRIVER_23, &PH::passAnswer},
    {MSG_SERVER_ERROR, &PH::handleServerErrorMsg},
    {MSG_CLEAR_HALT_ACK, &PH::passAnswer},
    {MSG_DRIVER_29, &PH::passAnswer},
    {MSG_UNLINK_ACK, &PH::passAnswer},
    {MSG_DRIVER_32, &PH::passAnswer},
    {MSG_DRIVER_34, &PH::passAnswer},
    {MSG_ISO_TRANSFER_ACK, &PH::passAnswer},
    {MSG_DEVICE_BIND_ACK, &PH::handleBindAckMsg},
    {MSG_SERVER_CONFIG_CHANGED, &PH::handleServerConfigChangedMsg},
    {MSG_SERVER_NOTICE, &PH::handleServerNoticeMsg},
    {MSG_PORT_POWER_CONTROL_ACK, &PH::handlePortPowerControlAckMsg},
    {MSG_START_SERVER_ADMIN_ACK, &PH::handleStartServerAdminAckMsg},
    {MSG_REMOTE_EXEC_RESPONSE, &PH::handleRemoteExecResponseMsg},
    {MSG_CALLBACK, &PH::handleCallbackMsg},
    {MSG_LIST_REVERSE_CLIENTS_ACK, &PH::handleListReverseClientsAckMsg},
    {MSG_DEVICE_PASSWORD_ACK, &PH::handleDevicePasswordAckMsg},
    {MSG_DRIVER_71, &PH::passAnswer},
    {MSG_DRIVER_73, &PH::passAnswer},
    {MSG_ISO_TRANSFER_ACK_V2, &PH::handleIsoTransferAckV2Msg},
    {MSG_SERVER_TEXT, &PH::handleServerTextMsg},
    {MSG_DEVICE_TIMES, &PH::handleDeviceTimesMsg},
    {MSG_DEVICE_TIME, &PH::handleDeviceTimeMsg},
    {MSG_AVAILABLE_GADGETS, &PH::handleAvailableGadgetsMsg},
    {MSG_SEND_TO_GADGET, &PH::handleSendToGadgetMsg},
};

const std::array<PH::EventBinding, 27> kEventTable = {{
    {EVENT_PERFORM_USE_DEVICE, &PH::handlePerformUseDevice},
    {EVENT_PERFORM_STOP_USING_DEVICE, &PH::handlePerformStopUsingDevice},
    {EVENT_RENAME_SERVER, &PH::handleRenameServer},
    {EVENT_RENAME_SERVER_BY_HOST_PORT, &PH::handleRenameServerByHostPort},
    {EVENT_SET_DEVICE_NICKNAME, &PH::handleSetDeviceNickname},
    {EVENT_SEND_CUSTOM_EVENT, &PH::handleSendCustomEvent},
    {EVENT_SET_PORT_POWER, &PH::handleSetPortPower},
    {EVENT_SERVER_ADMIN_REQUEST, &PH::handleServerAdminRequest},
    {EVENT_REMOTE_EXEC_REQUEST, &PH::handleRemoteExecRequest},
    {EVENT_ENCRYPTED_REQUEST, &PH::handleEncryptedRequest},
    {EVENT_SEND_IGNORE_DEVICE, &PH::handleSendIgnoreDevice},
    {EVENT_ADD_REVERSE_CLIENT, &PH::handleAddReverseClient},
    {EVENT_REMOVE_REVERSE_CLIENT, &PH::handleRemoveReverseClient},
    {EVENT_SEND_SERVER_TEXT, &PH::handleSendServerText},
    {EVENT_LIST_REVERSE_CLIENTS, &PH::handleListReverseClients},
    {EVENT_REQUEST_SERVER_TEXT, &PH::handleRequestServerText},
    {EVENT_REQUEST_DEVICE_TIMES, &PH::handleRequestDeviceTimes},
    {EVENT_SEND_DEVICE_PASSWORD, &PH::handleSendDevicePassword},
    {EVENT_TOGGLE_SKYREACH, &PH::handleToggleSkyReach},
    {EVENT_DEVICE_STATE, &PH::handleMassStorageDeviceState},
    {EVENT_CLAIM_PORT, &PH::handleClaimPort},
    {EVENT_RELEASE_PORT, &PH::handleReleasePort},
    {EVENT_REQUEST_DEVICE_TIME, &PH::handleRequestDeviceTime},
    {EVENT_AUTOPROBE_OFF, &PH::handleAutoprobeOff},
    {EVENT_AUTOPROBE_ON, &PH::handleAutoprobeOn},
    {EVENT_REQUEST_AVAILABLE_GADGETS, &PH::handleRequestAvailableGadgets},
    {EVENT_SEND_TO_GADGET, &PH::handleSendToGadget},
}};

} // namespace

// ---------------------------------------------------------------------------
// Object, queue and thread

ProtocolHandler::ProtocolHandler(std::unique_ptr<ProtocolLink> link, BridgeSlot* bridgeSlot)
    : link_(std::move(link)), bridgeSlot_(bridgeSlot), events_(EventBudget::create())
{
    start();
}

void ProtocolHandler::start()
{
    setMessageTable();
    try {
        thread_ = std::thread(&ProtocolHandler::dispatchThreadRoutine, this);
    } catch (const std::system_error& e) {
        // Without its thread the handler serves nothing: no events bound,
        // nothing sent; the connection closes it (isRunning).
        wxLogError("Connection %u: no thread for its protocol handler (%s)", static_cast<unsigned>(connectionId()),
                   e.what());
        return;
    }
    bindEvents();
    send(ServerRequests::buildClientReadyMsg(), "MSG_CLIENT_READY");
}

ProtocolHandler::~ProtocolHandler()
{
    if (thread_.joinable()) {
        // Nobody handles events or takes messages any more: nothing may wait.
        stopWaiting();
        if (!endQueued_.load())
            queueMsg(nullptr);
        thread_.join();
    }
    // Normally unbound by the connection's close on the main thread already;
    // a handler must never stay bound once it is gone.
    unbindEvents();
}

const std::array<ProtocolHandler::EventBinding, 27>& ProtocolHandler::eventTable()
{
    return kEventTable;
}

void ProtocolHandler::setMessageTable()
{
    for (const MessageBinding& b : kMessageTable) {
        handlers_[b.type] = b.handler;
        const MessageTypeInfo* info = findMessageType(b.type);
        transferAnswer_[b.type] = info && info->direction == MessageDirection::ServerToBridge;
    }
}

void ProtocolHandler::bindEvents()
{
    if (!wxTheApp)
        return;
    for (const EventBinding& b : kEventTable)
        wxTheApp->Bind(wxEVT_THREAD, b.handler, this, b.id);
    eventsBound_ = true;
}

void ProtocolHandler::unbindEvents()
{
    if (!eventsBound_ || !wxTheApp)
        return;
    for (const EventBinding& b : kEventTable)
        wxTheApp->Unbind(wxEVT_THREAD, b.handler, this, b.id);
    eventsBound_ = false;
}

void ProtocolHandler::queueMsg(MessagePtr message)
{
    if (!message)
        endQueued_.store(true);
    queue_.put(std::move(message));
}

void ProtocolHandler::stopWaiting()
{
    queue_.stopWaiting();
    events_->stopWaiting();
}

void ProtocolHandler::joinThread()
{
    if (thread_.joinable())
        thread_.join();
}

void ProtocolHandler::dispatchThreadRoutine()
{
    // Dropped messages are counted and told once, at the end: a line each
    // would let a server fill the disk at wire speed.
    unsigned long unhandled = 0;
    std::uint8_t firstUnhandled = 0;
    for (;;) {
        MessagePtr message = queue_.take();
        if (!message)
            break;
        const MessageHandler handler = handlers_[message->type()];
        if (handler) {
            (this->*handler)(std::move(message));
        } else if (unhandled++ == 0) {
            firstUnhandled = message->type();
        }
    }
    if (unhandled > 0)
        wxLogMessage("%lu messages from server %s on connection %u had no handler and were dropped (the first: %s)",
                     unhandled, link_->serverName(), static_cast<unsigned>(connectionId()),
                     messageTypeName(firstUnhandled));
}

// ---------------------------------------------------------------------------
// Shared helpers

std::shared_ptr<ClientDriver> ProtocolHandler::driver() const
{
    return bridgeSlot_ ? bridgeSlot_->lease() : nullptr;
}

bool ProtocolHandler::isOwnId(std::uint32_t connectionId) const
{
    return static_cast<std::uint16_t>(connectionId) == link_->connectionId();
}

bool ProtocolHandler::serverVersionAtLeast(std::uint8_t major, std::uint8_t minor, std::uint8_t revision) const
{
    return std::make_tuple(link_->serverMajor(), link_->serverMinor(), link_->serverRevision()) >=
           std::make_tuple(major, minor, revision);
}

void ProtocolHandler::send(MessagePtr message, const char* what)
{
    if (!message) {
        wxLogError("Could not build %s for connection %u", what, static_cast<unsigned>(connectionId()));
        return;
    }
    link_->queueTxMsg(std::move(message));
}

void ProtocolHandler::sendHeaderOnly(wxThreadEvent& event, std::uint8_t type, bool addressInHeader, bool consume)
{
    QualifiedAddressPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId)) {
        event.Skip();
        return;
    }
    if (!consume)
        event.Skip();
    send(ServerRequests::build(type, addressInHeader ? p.address : 0), messageTypeName(type));
}

void ProtocolHandler::dropShort(const ProtocolMessage& message) const
{
    wxLogWarning("%s from server %s on connection %u is too short (%u payload bytes): dropped",
                 messageTypeName(message.type()), link_->serverName(), static_cast<unsigned>(connectionId()),
                 static_cast<unsigned>(message.payloadLength()));
}

bool ProtocolHandler::isMassStorageAddress(std::uint32_t address) const
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    return massStorageAddresses_.count(address) != 0;
}

void ProtocolHandler::noteRequest(std::map<std::uint32_t, unsigned>& pending, std::uint32_t address)
{
    ++pending[address];
}

bool ProtocolHandler::takeRequest(std::map<std::uint32_t, unsigned>& pending, std::uint32_t address)
{
    const auto it = pending.find(address);
    if (it == pending.end())
        return false;
    if (--it->second == 0)
        pending.erase(it);
    return true;
}

void ProtocolHandler::noteUseRequest(std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    noteRequest(pendingUses_, address);
}

bool ProtocolHandler::takeAnswerableRequest(std::uint32_t address, bool passwordFirst)
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (passwordFirst)
        return takeRequest(pendingPasswords_, address) || takeRequest(pendingUses_, address);
    return takeRequest(pendingUses_, address) || takeRequest(pendingPasswords_, address);
}

// ---------------------------------------------------------------------------
// Device records and device answers (handler thread)

void ProtocolHandler::toBridge(MessagePtr message, BridgeEntry entry)
{
    if (!message)
        return;
    // Without a bridge the message is dropped.
    if (const std::shared_ptr<ClientDriver> bridge = driver())
        (bridge.get()->*entry)(std::move(message), connectionId());
}

void ProtocolHandler::queueReply(MessagePtr message)
{
    toBridge(std::move(message), &ClientDriver::driverTxPut);
}

void ProtocolHandler::passAnswer(MessagePtr message)
{
    toBridge(std::move(message), &ClientDriver::deliverAnswer);
}

bool ProtocolHandler::takeTransferAnswer(MessagePtr& message)
{
    const std::uint8_t type = message->type();
    if (!transferAnswer_[type])
        return false;
    (this->*handlers_[type])(std::move(message));
    return true;
}

void ProtocolHandler::handleDeviceEventMsg(MessagePtr m)
{
    if (m->payloadLength() < kDeviceRecordFixedBytes) {
        dropShort(*m);
        return;
    }
    DeviceEvent record;
    record.readDeviceEventPayload(m->payload());
    record.connectionId = connectionId();
    record.serverSerial = link_->serverSerial();
    record.serverName = link_->serverName();
    record.serverInterfaceName = link_->serverInterfaceName();
    record.connectionUUID = link_->uuid();
    events_->post(EVENT_DEVICE_STATE, record);
}

void ProtocolHandler::handleBindAckMsg(MessagePtr m)
{
    std::int32_t serverResult = 0;
    if (!ServerAnswers::readI32(m->payload(), serverResult)) {
        dropShort(*m);
        return;
    }
    const std::uint32_t address = m->address();
    // Only an answer to a use request or a device password of ours may bind
    // a device: otherwise a server could attach devices to this machine that
    // nobody asked for. A wrong password is answered with a bind result too.
    if (!takeAnswerableRequest(address, false)) {
        wxLogWarning("Server %s on connection %u answered a use request for device %u that was not sent: dropped",
                     link_->serverName(), static_cast<unsigned>(connectionId()), static_cast<unsigned>(address));
        return;
    }
    if (serverResult == BindAckEvent::SERVER_RESULT_DEFER) {
        QualifiedAddressPayload p;
        p.address = address;
        p.connectionId = connectionId();
        events_->post(EVENT_DEFER_DEVICE_USE, p);
        return;
    }
    BindAckEvent ack;
    ack.address = address;
    ack.connectionId = connectionId();
    ack.result = BindAckEvent::resultFromServerResult(serverResult);
    events_->post(EVENT_BIND_ACK, ack);
    if (serverResult == 1)
        queueReply(std::move(m));
}

void ProtocolHandler::handleUnbindAckMsg(MessagePtr m)
{
    std::int32_t result = 0;
    if (!ServerAnswers::readI32(m->payload(), result)) {
        dropShort(*m);
        return;
    }
    if (result < 0) {
        events_->post(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                      MessageBoxEvent("There was an error unsharing this device", kErrorBoxStyle));
        return;
    }
    UnbindAckEvent ack;
    ack.address = m->address();
    ack.connectionId = connectionId();
    ack.result = result;
    events_->post(EVENT_UNBIND_ACK, ack);
    queueReply(std::move(m));
}

void ProtocolHandler::handleDevicePasswordAckMsg(MessagePtr message)
{
    // The acceptance starts a new use, so it counts only as the answer to a
    // password (or use request) this client sent for the device.
    if (!takeAnswerableRequest(message->address(), true)) {
        wxLogWarning("Server %s on connection %u accepted a password for device %u that was not sent: dropped",
                     link_->serverName(), static_cast<unsigned>(connectionId()),
                     static_cast<unsigned>(message->address()));
        return;
    }
    queueUseAgain(std::move(message));
}

void ProtocolHandler::queueUseAgain(MessagePtr m)
{
    QualifiedAddressPayload p;
    p.address = m->address();
    p.connectionId = connectionId();
    events_->post(EVENT_USE_DEVICE, p);
}

void ProtocolHandler::handleSendToGadgetMsg(MessagePtr message)
{
    queueUseAgain(std::move(message));
}

void ProtocolHandler::handleIsoTransferAckV2Msg(MessagePtr message)
{
    wxString problem;
    const std::uint32_t address = message->address();
    MessagePtr out = DeviceAnswerRewrite::rewriteIsoAckV2(std::move(message), &problem);
    if (!problem.empty())
        wxLogError("Isochronous answer for device %u from server %s is malformed (%s): passed on as an error",
                   static_cast<unsigned>(address), link_->serverName(), problem);
    passAnswer(std::move(out));
}

void ProtocolHandler::handleCtrlTransferAck(MessagePtr message)
{
    if (DeviceAnswerRewrite::isConfigDescriptorAnswer(*message) && !link_->uaspSupported() &&
        isMassStorageAddress(message->address()))
        DeviceAnswerRewrite::downgradeUasp(*message);
    passAnswer(std::move(message));
}

// ---------------------------------------------------------------------------
// Server notices and answers (handler thread)

void ProtocolHandler::handleServerErrorMsg(MessagePtr m)
{
    const wxString key = ServerAnswers::localeText(m->payload());
    const wxString text =
        wxString::Format("%s (%s:%d)", getLocalizedString(key), link_->transportHost(), link_->transportPort());
    events_->post(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, kInformationBoxStyle));
}

void ProtocolHandler::handleServerConfigChangedMsg(MessagePtr m)
{
    ServerConfigChangedEvent change;
    if (!ServerAnswers::readServerConfigChanged(m->payload(), change)) {
        dropShort(*m);
        return;
    }
    change.connectionId = connectionId();
    events_->post(EVENT_SERVER_CONFIG_CHANGED, change);
}

void ProtocolHandler::handleServerNoticeMsg(MessagePtr m)
{
    wxString text;
    if (!ServerAnswers::readServerNotice(m->payload(), text)) {
        dropShort(*m);
        return;
    }
    events_->post(EVENT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, kInformationBoxStyle));
}

void ProtocolHandler::handlePortPowerControlAckMsg(MessagePtr m)
{
    PortPowerControlAckPayload ack;
    if (!ServerAnswers::readI32(m->payload(), ack.result)) {
        dropShort(*m);
        return;
    }
    ack.address = m->address();
    ack.connectionId = connectionId();
    events_->post(EVENT_PORT_POWER_CONTROL_ACK, ack);
}

void ProtocolHandler::handleStartServerAdminAckMsg(MessagePtr m)
{
    StartServerAdminPayload p(m->payload().data(), m->payload().size());
    p.connectionId = connectionId();
    p.serverText = link_->serverName();
    events_->post(EVENT_START_SERVER_ADMIN, p);
}

void ProtocolHandler::handleRemoteExecResponseMsg(MessagePtr m)
{
    events_->post(EVENT_REMOTE_EXEC_RESPONSE, RemoteExecResponse(m->payload().data(), m->payload().size()));
}

void ProtocolHandler::handleCallbackMsg(MessagePtr) {}

void ProtocolHandler::handleListReverseClientsAckMsg(MessagePtr m)
{
    ListReverseClientsAckPayload p;
    p.serverSerial = link_->serverSerial();
    p.clients = ServerAnswers::utf8Text(m->payload());
    events_->post(EVENT_REVERSE_CLIENTS_LIST, p);
}

void ProtocolHandler::handleServerTextMsg(MessagePtr m)
{
    events_->postString(EVENT_SERVER_TEXT, ServerAnswers::utf8Text(m->payload()));
}

void ProtocolHandler::handleDeviceTimesMsg(MessagePtr m)
{
    QuafliedAddressTimePayload p;
    if (!ServerAnswers::readI64(m->payload(), p.time)) {
        dropShort(*m);
        return;
    }
    p.address = m->address();
    p.connectionId = connectionId();
    events_->post(EVENT_DEVICE_TIMES, p);
}

void ProtocolHandler::handleDeviceTimeMsg(MessagePtr m)
{
    std::int32_t value = 0;
    if (!ServerAnswers::readI32(m->payload(), value)) {
        dropShort(*m);
        return;
    }
    QuafliedAddressTimePayload p;
    p.address = m->address();
    p.connectionId = connectionId();
    p.time = value;
    events_->post(EVENT_DEVICE_TIME, p);
}

void ProtocolHandler::handleAvailableGadgetsMsg(MessagePtr m)
{
    AvailableGadgetsPayload p;
    // A count that asks for more records than the payload holds makes the
    // whole answer untrustworthy: it is dropped rather than cut.
    if (!ServerAnswers::readAvailableGadgets(m->payload(), p)) {
        dropShort(*m);
        return;
    }
    p.address = m->address();
    p.connectionId = connectionId();
    events_->post(EVENT_AVAILABLE_GADGETS, p);
}

// ---------------------------------------------------------------------------
// Requests (main thread)

void ProtocolHandler::handlePerformUseDevice(wxThreadEvent& event)
{
    event.Skip();
    QualifiedAddressPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    MessagePtr msg = ServerRequests::buildUseDeviceMsg(p.address);
    if (msg)
        noteUseRequest(p.address);
    send(std::move(msg), "MSG_USE_DEVICE");
}

void ProtocolHandler::handlePerformStopUsingDevice(wxThreadEvent& event)
{
    event.Skip();
    QualifiedAddressPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    if (const std::shared_ptr<ClientDriver> bridge = driver())
        bridge->beforeUnbind(p.address);
    send(ServerRequests::buildStopUsingDeviceMsg(p.address), "MSG_STOP_USING_DEVICE");
}

void ProtocolHandler::handleRenameServer(wxThreadEvent& event)
{
    event.Skip();
    RenameServerPayload p;
    if (!readPayload(event, p) || p.serverSerial != link_->serverSerial())
        return;
    send(ServerRequests::buildRenameServerMsg(p.serverName), "MSG_RENAME_SERVER");
}

void ProtocolHandler::handleRenameServerByHostPort(wxThreadEvent& event)
{
    event.Skip();
    RenameServerByHostnamePortEvent p;
    if (!readPayload(event, p) || p.port != link_->transportPort())
        return;
    const wxString helloHost = link_->serverHostname();
    const bool hostMatches = helloHost.empty()
                                 ? p.hostname.IsSameAs(link_->transportHost(), false)
                                 : p.hostname.IsSameAs(helloHost, false) || p.hostname == link_->transportAddressText();
    if (hostMatches)
        send(ServerRequests::buildRenameServerMsg(p.newName), "MSG_RENAME_SERVER");
}

void ProtocolHandler::handleSetDeviceNickname(wxThreadEvent& event)
{
    event.Skip();
    SetDeviceNicknamePayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    send(ServerRequests::buildSetDeviceNicknameMsg(p.idVendor, p.idProduct, p.address, p.nickname, p.deviceSerial),
         "MSG_SET_DEVICE_NICKNAME");
}

void ProtocolHandler::handleSendCustomEvent(wxThreadEvent& event)
{
    event.Skip();
    AddressConnIdStringPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    send(ServerRequests::buildTextMsg(MSG_CUSTOM_EVENT, p.string), "MSG_CUSTOM_EVENT");
}

void ProtocolHandler::handleSetPortPower(wxThreadEvent& event)
{
    event.Skip();
    PortPowerControlPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    send(ServerRequests::buildPortPowerMsg(p.address, p.powerOn != 0), "MSG_PORT_POWER_CONTROL");
}

void ProtocolHandler::handleServerAdminRequest(wxThreadEvent& event)
{
    event.Skip();
    if (!isOwnId(static_cast<std::uint32_t>(event.GetExtraLong())))
        return;
    send(ServerRequests::build(MSG_START_SERVER_ADMIN, 0), "MSG_START_SERVER_ADMIN");
}

void ProtocolHandler::handleRemoteExecRequest(wxThreadEvent& event)
{
    event.Skip();
    EncryptedRequest p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    send(ServerRequests::build(MSG_REMOTE_EXEC, 0, p.data), "MSG_REMOTE_EXEC");
}

void ProtocolHandler::handleEncryptedRequest(wxThreadEvent& event)
{
    event.Skip();
    EncryptedRequest p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    send(ServerRequests::build(MSG_ENCRYPTED_REQUEST, 0, p.data), "MSG_ENCRYPTED_REQUEST");
}

void ProtocolHandler::handleSendIgnoreDevice(wxThreadEvent& event)
{
    event.Skip();
    IgnoreDevicePayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId))
        return;
    if (!serverVersionAtLeast(2, 4, 3)) {
        const wxString text =
            wxString::Format("Only supported with server version 2.4.3 or later.\n\nThis server is version %u.%u.%u",
                             static_cast<unsigned>(link_->serverMajor()), static_cast<unsigned>(link_->serverMinor()),
                             static_cast<unsigned>(link_->serverRevision()));
        queuePayload(EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX, MessageBoxEvent(text, kErrorBoxStyle));
        return;
    }
    send(ServerRequests::buildIgnoreDeviceMsg(p.idVendor, p.idProduct, p.qualifyBySerial, p.deviceSerial),
         "MSG_IGNORE_DEVICE");
}

void ProtocolHandler::handleAddReverseClient(wxThreadEvent& event)
{
    event.Skip();
    ReversePayload p;
    if (!readPayload(event, p) || p.serverSerial != link_->serverSerial())
        return;
    send(ServerRequests::buildReverseClientMsg(true, p.clientHost, p.clientPort), "MSG_ADD_REVERSE_CLIENT");
}

void ProtocolHandler::handleRemoveReverseClient(wxThreadEvent& event)
{
    event.Skip();
    ReversePayload p;
    if (!readPayload(event, p) || p.serverSerial != link_->serverSerial())
        return;
    send(ServerRequests::buildReverseClientMsg(false, p.clientHost, p.clientPort), "MSG_REMOVE_REVERSE_CLIENT");
}

void ProtocolHandler::handleSendServerText(wxThreadEvent& event)
{
    AddressConnIdStringPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId)) {
        event.Skip();
        return;
    }
    send(ServerRequests::buildTextMsg(MSG_SEND_SERVER_TEXT, p.string), "MSG_SEND_SERVER_TEXT");
}

void ProtocolHandler::handleListReverseClients(wxThreadEvent& event)
{
    StringPayload p;
    if (!readPayload(event, p) || p.string != link_->serverSerial()) {
        event.Skip();
        return;
    }
    send(ServerRequests::build(MSG_LIST_REVERSE_CLIENTS, 0), "MSG_LIST_REVERSE_CLIENTS");
}

void ProtocolHandler::handleRequestServerText(wxThreadEvent& event)
{
    AddressConnIdStringPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId)) {
        event.Skip();
        return;
    }
    send(ServerRequests::build(MSG_REQUEST_SERVER_TEXT, 0), "MSG_REQUEST_SERVER_TEXT");
}

void ProtocolHandler::handleRequestDeviceTimes(wxThreadEvent& event)
{
    AddressConnIdStringPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId)) {
        event.Skip();
        return;
    }
    send(ServerRequests::build(MSG_REQUEST_DEVICE_TIMES, p.address), "MSG_REQUEST_DEVICE_TIMES");
}

void ProtocolHandler::handleSendDevicePassword(wxThreadEvent& event)
{
    AddressConnIdStringPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId)) {
        event.Skip();
        return;
    }
    MessagePtr msg = ServerRequests::buildDevicePasswordMsg(p.address, p.string);
    if (msg) {
        std::lock_guard<std::mutex> lock(deviceLock_);
        noteRequest(pendingPasswords_, p.address);
    }
    send(std::move(msg), "MSG_DEVICE_PASSWORD");
}

void ProtocolHandler::handleToggleSkyReach(wxThreadEvent& event)
{
    event.Skip();
    ToggleSkyReachPayload p;
    if (!readPayload(event, p) || p.serverSerial != link_->serverSerial())
        return;
    send(ServerRequests::buildToggleSkyReachMsg(p.on), "MSG_TOGGLE_SKYREACH");
}

void ProtocolHandler::handleMassStorageDeviceState(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent record;
    if (!readPayload(event, record) || !isOwnId(record.connectionId) || !record.isSingleConfigMassStorage())
        return;
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (record.state == 0)
        massStorageAddresses_.erase(record.address);
    else if (massStorageAddresses_.size() < DeviceRecords::kMaxPerServer) // the table keeps no more either
        massStorageAddresses_.insert(record.address);
}

void ProtocolHandler::handleClaimPort(wxThreadEvent& event)
{
    sendHeaderOnly(event, MSG_CLAIM_PORT, true, false);
}

void ProtocolHandler::handleReleasePort(wxThreadEvent& event)
{
    sendHeaderOnly(event, MSG_RELEASE_PORT, true, false);
}

void ProtocolHandler::handleRequestDeviceTime(wxThreadEvent& event)
{
    sendHeaderOnly(event, MSG_REQUEST_DEVICE_TIME, true, true);
}

void ProtocolHandler::handleAutoprobeOff(wxThreadEvent& event)
{
    sendHeaderOnly(event, MSG_AUTOPROBE_OFF, false, true);
}

void ProtocolHandler::handleAutoprobeOn(wxThreadEvent& event)
{
    sendHeaderOnly(event, MSG_AUTOPROBE_ON, false, true);
}

void ProtocolHandler::handleRequestAvailableGadgets(wxThreadEvent& event)
{
    QualifiedAddressPayload p;
    if (!readPayload(event, p) || !isOwnId(p.connectionId)) {
        event.Skip();
        return;
    }
    // Older servers do not know the request; they are not asked.
    if (serverVersionAtLeast(4, 8, 1))
        send(ServerRequests::build(MSG_REQUEST_AVAILABLE_GADGETS, p.address), "MSG_REQUEST_AVAILABLE_GADGETS");
}

void ProtocolHandler::handleSendToGadget(wxThreadEvent& event)
{
    SendToGadgetPayload p;
    if (!readPayload(event, p) || !isOwnId(p.myConnectionId)) {
        event.Skip();
        return;
    }
    send(ServerRequests::buildSendToGadgetMsg(p.address, p.targetConnectionId), "MSG_SEND_TO_GADGET");
}
