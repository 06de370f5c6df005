#include "connection/ProtocolHandler.h"

#include "connection/ClientDriver.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/ServerRequests.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/DeviceEvent.h"
#include "events/DeviceRecords.h"
#include "events/EncryptedRequest.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/IgnoreDevicePayload.h"
#include "events/MessageBoxEvent.h"
#include "events/PayloadAccess.h"
#include "events/PortPowerControlPayload.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RenameServerByHostnamePortEvent.h"
#include "events/RenameServerPayload.h"
#include "events/ReversePayload.h"
#include "events/SendToGadgetPayload.h"
#include "events/SetDeviceNicknamePayload.h"
#include "events/StringPayload.h"
#include "events/ToggleSkyReachPayload.h"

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
