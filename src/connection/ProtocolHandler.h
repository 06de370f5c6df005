#pragma once
// The server-protocol layer of one server connection. Server messages that
// the connection receives after the hello hand-over are queued with queueMsg
// and handled in arrival order on the handler's own thread, which turns them
// into thread events or passes device answers to the USB device bridge.
// Requests from the rest of the program arrive as thread events on the main
// thread; the handler of the addressed connection builds the wire message and
// appends it to its connection's send queue.
//
// Threads: created, unbound (unbindEvents) and deleted on the main thread, or
// deleted by the connection's shutdown thread after stopping it; queueMsg may
// be called from any thread; the message handlers run on the handler thread
// and the event handlers on the main thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <wx/event.h>
#include <wx/object.h>

#include "connection/ProtocolLink.h"

class ClientDriver;
class Connection;
struct ProtocolMessage;

class ProtocolHandler : public wxObject {
public:
    using MessageHandler = void (ProtocolHandler::*)(ProtocolMessage*);

    // Sets the message table, binds the event handlers on the application
    // object, queues MSG_CLIENT_READY on the link and starts the handler
    // thread. driverSlot is where the application keeps its bridge pointer;
    // it is read each time a bridge is needed and may stay null.
    ProtocolHandler(std::unique_ptr<ProtocolLink> link, ClientDriver** driverSlot);
    // Requires that the handler thread has ended (stop()); frees what is left.
    ~ProtocolHandler() override;
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;

    // Appends msg to the handler's queue; the queue owns it from then on.
    // Null asks the handler thread to end once everything queued before it
    // has been handled. Any thread.
    void queueMsg(ProtocolMessage* msg);
    // Queues the null entry and joins the handler thread. Called once by the
    // connection's shutdown (not from the handler thread); a second call only
    // returns.
    void stop();
    // Unbinds every event handler bound by the constructor. Main thread; a
    // second call does nothing.
    void unbindEvents();

    ProtocolLink& link() { return *link_; }
    std::uint16_t connectionId() const { return link_->connectionId(); }

    // The handler of a message type, null for types without one.
    MessageHandler handlerFor(std::uint8_t type) const { return table_[type]; }
    // True when the address is one of this connection's mass-storage devices
    // in a non-zero state. Any thread.
    bool isMassStorageAddress(std::uint32_t address) const;

    // ---- Message handlers (handler thread; each owns its message) ----
    void queueReply(ProtocolMessage* msg);
    void handleDeviceEventMsg(ProtocolMessage* msg);
    void handleBindAckMsg(ProtocolMessage* msg);
    void handleUnbindAckMsg(ProtocolMessage* msg);
    void handleDevicePasswordAckMsg(ProtocolMessage* msg);
    void handleSendToGadgetMsg(ProtocolMessage* msg);
    void handleIsoTransferAckV2Msg(ProtocolMessage* msg);
    void handleCtrlTransferAck(ProtocolMessage* msg);
    void handleServerErrorMsg(ProtocolMessage* msg);
    void handleServerConfigChangedMsg(ProtocolMessage* msg);
    void handleServerNoticeMsg(ProtocolMessage* msg);
    void handlePortPowerControlAckMsg(ProtocolMessage* msg);
    void handleStartServerAdminAckMsg(ProtocolMessage* msg);
    void handleRemoteExecResponseMsg(ProtocolMessage* msg);
    void handleCallbackMsg(ProtocolMessage* msg);
    void handleListReverseClientsAckMsg(ProtocolMessage* msg);
    void handleServerTextMsg(ProtocolMessage* msg);
    void handleDeviceTimesMsg(ProtocolMessage* msg);
    void handleDeviceTimeMsg(ProtocolMessage* msg);
    void handleAvailableGadgetsMsg(ProtocolMessage* msg);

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
    void setMessageTable();
    void bindEvents();
    void dispatchThreadRoutine();
    ClientDriver* driver() const;

    std::unique_ptr<ProtocolLink> link_;
    ClientDriver** driverSlot_;
    MessageHandler table_[256] = {};

    std::mutex queueLock_;
    std::condition_variable queueCondition_;
    std::deque<ProtocolMessage*> queue_; // owns the messages it holds

    mutable std::mutex massStorageLock_;
    std::set<std::uint32_t> massStorageAddresses_;

    std::thread thread_;
    bool bound_ = false;
    bool stopped_ = false;
};

// Creates the protocol handler of a connection whose hello was accepted, on
// the main thread; the connection owns the result. Defined with ConnectionLink.
ProtocolHandler* createProtocolHandler(Connection& connection);
