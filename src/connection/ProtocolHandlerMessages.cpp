#include "connection/ProtocolHandler.h"

#include <wx/log.h>

#include "base/LocalizedStrings.h"
#include "connection/ClientDriver.h"
#include "connection/DeviceAnswerRewrite.h"
#include "connection/ProtocolMessage.h"
#include "connection/ServerAnswers.h"
#include "events/AvailableGadgetsPayload.h"
#include "events/BindAckEvent.h"
#include "events/DeviceEvent.h"
#include "events/EventBudget.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/ListReverseClientsAckPayload.h"
#include "events/MessageBoxEvent.h"
#include "events/PortPowerControlAckPayload.h"
#include "events/QuafliedAddressTimePayload.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RemoteExecResponse.h"
#include "events/ServerConfigChangedEvent.h"
#include "events/StartServerAdminPayload.h"
#include "events/UnbindAckEvent.h"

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
