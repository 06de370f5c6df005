#pragma once
// The server-protocol layer of one connection, made on the main thread once
// the server's hello has been accepted (Connection::handleBindProtocolHandler)
// and deleted by the connection's shutdown after its thread has ended.
// Construction fills the table of message handlers, binds the handler's
// thread events on the application object, queues MSG_CLIENT_READY on the
// connection and starts the handler thread, which takes the received
// messages in order and dispatches each by type (a type with no handler is
// freed, and counted in one log line when the thread ends). Message handlers turn server messages into thread
// events or pass device answers to the USB device bridge; event handlers
// build requests for the server when the event is meant for this connection.
//
// Threads: created on the main thread, its event handlers run there and
// unbindEvents is called there; queueMsg is called by the connection's
// message thread and once, with null, by the shutdown, which then calls
// joinThread and deletes the handler. The message handlers run on the
// handler thread, but transfer answers are taken on the connection's
// receive thread (takeTransferAnswer) so that they reach the kernel without
// a hand-off; isMassStorageAddress may be called from any thread.
//
// Sources: ProtocolHandler.cpp (tables, queue, thread, shared helpers),
// ProtocolHandlerMessages.cpp (server messages) and
// ProtocolHandlerRequests.cpp (events that become requests to the server).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <wx/event.h>
#include <wx/object.h>

#include "base/WorkerThread.h"
#include "connection/BoundedMessageQueue.h"
#include "connection/ProtocolLink.h"
#include "connection/ProtocolMessage.h"

class BridgeSlot;
class ClientDriver;
class Connection;
class EventBudget;

class ProtocolHandler : public wxObject {
public:
    // A handler of one server message type.
    using MessageHandler = void (ProtocolHandler::*)(MessagePtr message);
    using EventHandler = void (ProtocolHandler::*)(wxThreadEvent& event);

    struct EventBinding {
        int id;
        EventHandler handler;
    };

    // Message-box style bits: OK button with an error or information icon.
    static constexpr std::int32_t kErrorBoxStyle = 0x204;
    static constexpr std::int32_t kInformationBoxStyle = 0x804;
    // The fixed part of a device record: a shorter one is dropped.
    static constexpr std::size_t kDeviceRecordFixedBytes = 226;

    // The handler of a connection; bridgeSlot is where the application
    // publishes its bridge, leased each time a bridge is needed (it may be empty).
    ProtocolHandler(Connection& connection, BridgeSlot* bridgeSlot);
    // The same over any link to a connection (tests use a stand-in).
    ProtocolHandler(std::unique_ptr<ProtocolLink> link, BridgeSlot* bridgeSlot);
    // Ends and joins the handler thread when the owner has not, unbinds the
    // events when still bound and frees what is queued.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Appends a received message, waiting while the backlog is full; null
    // asks the handler thread to end once everything before it was handled.
    void queueMsg(MessagePtr message);
    // From now on neither queueMsg nor the handler thread waits for room:
    // what does not fit is dropped (the connection is shutting down). Any thread.
    void stopWaiting();
    // Unbinds every thread-event handler bound at construction, in the order
    // of binding. Main thread; a second call does nothing.
    void unbindEvents();
    // Waits until the handler thread has ended (after a null was queued).
    void joinThread();
    // False when the handler thread could not be started: such a handler
    // bound nothing and sent nothing, and is to be deleted. Main thread.
    bool isRunning() const { return thread_.joinable(); }
    // Handles a server's answer to a USB transfer (any type the bridge
    // replies to the kernel with) on the calling thread, which is the
    // connection's receive thread, and hands it to the bridge (message is
    // then empty); false, and message left as it was, for any other type.
    // Thread-safe.
    bool takeTransferAnswer(MessagePtr& message);

    // ---- Message handlers (handler thread) ----
    // A message for the bridge's transmit thread (a bind answer).
    void queueReply(MessagePtr message);
    // A transfer answer for the bridge, taken on this thread. These three
    // may run on the connection's receive thread too (takeTransferAnswer).
    void passAnswer(MessagePtr message);
    void handleDeviceEventMsg(MessagePtr message);
    void handleBindAckMsg(MessagePtr message);
    void handleUnbindAckMsg(MessagePtr message);
    void handleDevicePasswordAckMsg(MessagePtr message);
    void handleSendToGadgetMsg(MessagePtr message);
    void handleIsoTransferAckV2Msg(MessagePtr message);
    void handleCtrlTransferAck(MessagePtr message);
    void handleServerErrorMsg(MessagePtr message);
    void handleServerConfigChangedMsg(MessagePtr message);
    void handleServerNoticeMsg(MessagePtr message);
    void handlePortPowerControlAckMsg(MessagePtr message);
    void handleStartServerAdminAckMsg(MessagePtr message);
    void handleRemoteExecResponseMsg(MessagePtr message);
    void handleCallbackMsg(MessagePtr message);
    void handleListReverseClientsAckMsg(MessagePtr message);
    void handleServerTextMsg(MessagePtr message);
    void handleDeviceTimesMsg(MessagePtr message);
    void handleDeviceTimeMsg(MessagePtr message);
    void handleAvailableGadgetsMsg(MessagePtr message);

    // ---- Event handlers (main thread) ----
    void handlePerformUseDevice(wxThreadEvent& event);
    void handlePerformStopUsingDevice(wxThreadEvent& event);
    void handleRenameServer(wxThreadEvent& event);
    void handleRenameServerByHostPort(wxThreadEvent& event);
    void handleSetDeviceNickname(wxThreadEvent& event);
    void handleSendCustomEvent(wxThreadEvent& event);
    void handleSetPortPower(wxThreadEvent& event);
    void handleServerAdminRequest(wxThreadEvent& event);
    void handleRemoteExecRequest(wxThreadEvent& event);
    void handleEncryptedRequest(wxThreadEvent& event);
    void handleSendIgnoreDevice(wxThreadEvent& event);
    void handleAddReverseClient(wxThreadEvent& event);
    void handleRemoveReverseClient(wxThreadEvent& event);
    void handleSendServerText(wxThreadEvent& event);
    void handleListReverseClients(wxThreadEvent& event);
    void handleRequestServerText(wxThreadEvent& event);
    void handleRequestDeviceTimes(wxThreadEvent& event);
    void handleSendDevicePassword(wxThreadEvent& event);
    void handleToggleSkyReach(wxThreadEvent& event);
    void handleMassStorageDeviceState(wxThreadEvent& event);
    void handleClaimPort(wxThreadEvent& event);
    void handleReleasePort(wxThreadEvent& event);
    void handleRequestDeviceTime(wxThreadEvent& event);
    void handleAutoprobeOff(wxThreadEvent& event);
    void handleAutoprobeOn(wxThreadEvent& event);
    void handleRequestAvailableGadgets(wxThreadEvent& event);
    void handleSendToGadget(wxThreadEvent& event);

private:
    // A friend peer in the test tree: only tests and the fuzz harness read these from outside.
    friend class ProtocolHandlerInternals;

    // The events bound by construction, in binding order.
    static const std::array<EventBinding, 27>& eventTable();
    // The handler of a server message type, null for types without one.
    MessageHandler handlerFor(std::uint8_t type) const { return handlers_[type]; }
    // This connection's single-configuration mass-storage device whose last
    // record showed a state other than 0.
    bool isMassStorageAddress(std::uint32_t address) const;

    std::uint16_t connectionId() const { return link_->connectionId(); }
    void start();
    void setMessageTable();
    void bindEvents();
    void dispatchThreadRoutine();
    std::shared_ptr<ClientDriver> driver() const;
    // Hands a message to the bridge through one of its entries (dropped when there is no bridge).
    using BridgeEntry = void (ClientDriver::*)(MessagePtr, std::uint16_t);
    void toBridge(MessagePtr message, BridgeEntry entry);
    bool isOwnId(std::uint32_t connectionId) const;
    bool serverVersionAtLeast(std::uint8_t major, std::uint8_t minor, std::uint8_t revision) const;
    // Appends a built request to the connection's send queue (null: logged).
    void send(MessagePtr message, const char* what);
    // The header-only request for the address when the event is this
    // connection's; consume tells whether the event stops here.
    void sendHeaderOnly(wxThreadEvent& event, std::uint8_t type, bool addressInHeader, bool consume);
    void dropShort(const ProtocolMessage& message) const;
    // EVENT_USE_DEVICE for the message's device.
    void queueUseAgain(MessagePtr message);
    // Requests sent and not yet answered, by device address.
    static void noteRequest(std::map<std::uint32_t, unsigned>& pending, std::uint32_t address);
    static bool takeRequest(std::map<std::uint32_t, unsigned>& pending, std::uint32_t address);
    void noteUseRequest(std::uint32_t address);
    // Whether an answer about the device is expected: a use request or a
    // device password outstanding (one of them is taken).
    bool takeAnswerableRequest(std::uint32_t address, bool passwordFirst);

    std::unique_ptr<ProtocolLink> link_;
    BridgeSlot* const bridgeSlot_; // leased each time: the bridge may come later
    std::array<MessageHandler, 256> handlers_{};
    // The types takeTransferAnswer handles: every server answer for the bridge.
    std::array<bool, 256> transferAnswer_{};

    // Received messages (at most a bounded backlog: the connection's message
    // thread waits) and the events made from them (at most a bounded number
    // unhandled: this thread waits).
    BoundedMessageQueue queue_;
    std::atomic<bool> endQueued_{false};
    std::shared_ptr<EventBudget> events_;

    mutable std::mutex deviceLock_;
    std::set<std::uint32_t> massStorageAddresses_; // guarded by deviceLock_
    // Use requests sent and not yet answered, by device address; guarded by deviceLock_.
    std::map<std::uint32_t, unsigned> pendingUses_;
    // Device passwords sent and not yet answered, by address; guarded by deviceLock_.
    std::map<std::uint32_t, unsigned> pendingPasswords_;

    WorkerThread thread_;
    bool eventsBound_ = false; // main thread
};

// The one place the connection's hand-over makes its handler. Main thread.
ProtocolHandler* createProtocolHandler(Connection& connection);
