#include "connection/ProtocolHandler.h"

#include <atomic>
#include <tuple>
#include <wx/app.h>
#include <wx/log.h>

#include "connection/BridgeSlot.h"
#include "connection/ClientDriver.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/ServerRequests.h"
#include "events/EventBudget.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/PayloadAccess.h"
#include "events/QualifiedAddressPayload.h"

namespace {

// Pairs a wire type with the member that consumes it. setMessageTable spreads the pairs into
// handlers_, so finding a handler costs one array index and no search.
struct MessageBinding {
    std::uint8_t type;
    ProtocolHandler::MessageHandler handler;
};

using PH = ProtocolHandler;

// Types bound to passAnswer reach the bridge unchanged, while control and version 2 isochronous
// answers have handlers of their own because they may be rewritten first. If a type were listed
// twice, the later entry would win, since setMessageTable assigns in order.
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

// The size 27 is repeated in the header's eventTable, so adding an event means changing both. With
// fewer entries than the size, the rest would be zero-initialised and bindEvents would bind id 0
// with a null handler.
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
    // Called from the constructor body, when all members exist, because the thread begun there
    // uses the queue, the tables and the link at once.
    start();
}

void ProtocolHandler::start()
{
    setMessageTable();
    if (const ThreadStart start = thread_.start([this] { dispatchThreadRoutine(); }); !start) {
        // Without its thread the handler serves nothing: no events bound,
        // nothing sent; the connection closes it (isRunning).
        wxLogError("Connection %u: no thread for its protocol handler (%s)", static_cast<unsigned>(connectionId()),
                   start.refusal.c_str());
        return;
    }
    bindEvents();
    send(ServerRequests::buildClientReadyMsg(), "MSG_CLIENT_READY");
}

// When the owner has already queued null and joined, thread_ is no longer joinable and only the
// unbinding is left to do. Otherwise the destructor goes through the whole ending itself: lift the
// waits, queue the end marker, join.
ProtocolHandler::~ProtocolHandler()
{
    // Destroying a std::thread that is still joinable terminates the process, so the join cannot
    // be left out.
    if (thread_.joinable()) {
        // Nobody handles events or takes messages any more: nothing may wait.
        stopWaiting();
        // One end marker is enough: the thread returns at the first null and would never take a
        // second.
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

// Runs once, before the thread exists. Types not visited here keep the null handler and the false
// flag from their initialisers.
void ProtocolHandler::setMessageTable()
{
    for (const MessageBinding& b : kMessageTable) {
        handlers_[b.type] = b.handler;
        const MessageTypeInfo* info = findMessageType(b.type);
        // A type that findMessageType does not know counts as no transfer answer. Only bound types
        // are visited, so a true flag implies a handler that is not null, and takeTransferAnswer
        // calls it without checking.
        transferAnswer_[b.type] = info && info->direction == MessageDirection::ServerToBridge;
    }
}

// Without an application object nothing is bound and eventsBound_ stays false, so unbindEvents has
// nothing to undo.
void ProtocolHandler::bindEvents()
{
    if (!wxTheApp)
        return;
    // The handlers of several connections bind the same ids on the one application object.
    // wxWidgets offers an event to them in turn until one returns without calling Skip, which is
    // why a handler must skip an event meant for another connection.
    for (const EventBinding& b : kEventTable)
        wxTheApp->Bind(wxEVT_THREAD, b.handler, this, b.id);
    eventsBound_ = true;
}

void ProtocolHandler::unbindEvents()
{
    if (!eventsBound_ || !wxTheApp)
        return;
    // Unbind finds a binding by the event type, member, object and id that were given to Bind, so
    // both loops have to walk the same table.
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

// Both waits have to be lifted. A caller of queueMsg can be blocked on a full queue, and the
// dispatch thread can be blocked in events_->post until the main thread handles events. If the
// main thread were then joining, neither would move.
void ProtocolHandler::stopWaiting()
{
    queue_.stopWaiting();
    events_->stopWaiting();
}

// A join leaves thread_ not joinable, so a second call and the destructor both pass over it.
// Without an earlier null in the queue the call would not return, as nothing else ends the
// dispatch loop.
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
    // Null means either that no slot was given or that the slot is empty at the moment, so callers
    // must check. While a caller holds the returned pointer, the bridge stays alive even if the
    // slot is emptied meanwhile.
    return bridgeSlot_ ? bridgeSlot_->lease() : nullptr;
}

// Event payloads carry the id in 32 bits while the link's id has 16, so only the low half is
// compared: 0x00010005 matches connection 5.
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

// An event that cannot be read or belongs to another connection is skipped whatever consume says,
// so that its own handler can still get it. consume matters only for an event of this connection:
// a port claim passes false and the event travels on after the request, while a device time
// request passes true and ends here.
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

// Only logs. The callers hold the message in an OwnedMessage, which frees it when they return.
void ProtocolHandler::dropShort(const ProtocolMessage& message) const
{
    wxLogWarning("%s from server %s on connection %u is too short (%u payload bytes): dropped",
                 messageTypeName(message.type()), link_->serverName(), static_cast<unsigned>(connectionId()),
                 static_cast<unsigned>(message.payloadLength()));
}

// The lock is needed because the main thread changes the set while control answers look it up on
// the dispatch or the receive thread.
bool ProtocolHandler::isMassStorageAddress(std::uint32_t address) const
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    return massStorageAddresses_.count(address) != 0;
}

// The caller holds deviceLock_. A new address starts from the zero that the map creates and so
// becomes 1. Requests are counted, not just marked, because several for the same device can be
// outstanding and each may be answered.
void ProtocolHandler::noteRequest(std::map<std::uint32_t, unsigned>& pending, std::uint32_t address)
{
    ++pending[address];
}

// The caller holds deviceLock_. With two requests noted for address 7, the first answer lowers the
// count to 1, the second erases the entry and a third gets false.
bool ProtocolHandler::takeRequest(std::map<std::uint32_t, unsigned>& pending, std::uint32_t address)
{
    const auto it = pending.find(address);
    if (it == pending.end())
        return false;
    // Entries are erased at zero, so a stored count is at least 1 and the decrement cannot wrap
    // around.
    if (--it->second == 0)
        pending.erase(it);
    return true;
}

// Takes deviceLock_ itself and must not be called with it held, since std::mutex is not recursive.
void ProtocolHandler::noteUseRequest(std::uint32_t address)
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    noteRequest(pendingUses_, address);
}

// Both maps are searched under one lock, and the short-circuit takes at most one request per
// answer. With a use and a password pending for a device, a bind answer takes the use and a
// password acceptance takes the password; either falls back to the other map when its own has no
// entry.
bool ProtocolHandler::takeAnswerableRequest(std::uint32_t address, bool passwordFirst)
{
    std::lock_guard<std::mutex> lock(deviceLock_);
    if (passwordFirst)
        return takeRequest(pendingPasswords_, address) || takeRequest(pendingUses_, address);
    return takeRequest(pendingUses_, address) || takeRequest(pendingPasswords_, address);
}
