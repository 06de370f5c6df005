#pragma once
// The client's side of one server connection. It owns the server's
// transport, its threads (connect, send, receive, message, ping), its two
// message queues and, after a valid hello, its ProtocolHandler.
// It logs in, answers and sends pings, checks the hello,
// hands later messages to the protocol handler, reports each change of its
// state with EVENT_CONNECTION_STATE and closes itself on
// EVENT_CLOSE_CONNECTION (its own id or -1) or after the server fell silent.
//
// Threads: created, started and deleted on the main thread (by the
// ConnectionManager), where its event handlers run. Answers to USB transfers
// go from the receive thread straight to the bridge (see rxThreadRoutine).
// queueTxMsg and the getters may be called from any thread while the
// connection exists; the TransportOwner operations are for its transport's
// threads.
// Shutdown runs on a thread of its own and ends with the closed report, after
// which nothing touches the object; the manager deletes it on that report,
// and the destructor joins that thread.
//
// Sources: Connection.cpp (start, hello, handlers, shutdown) and
// ConnectionDataPath.cpp (the send queue and the send, receive, message and
// ping threads).

#include "base/BoundedQueue.h"
#include "base/WorkerThread.h"
#include "connection/BoundedMessageQueue.h"
#include "connection/ProtocolMessage.h"
#include "connection/TransportOwner.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <wx/event.h>
#include <wx/string.h>

class Application;
class BridgeSlot;
class ConnectionEvent;
class ProtocolHandler;
class Transport;
struct ServerHello;

// Lengths of a connection's waits; tests shorten them.
struct ConnectionTiming {
    // One "second" of "/Transport/PingInterval" and "/Transport/PingTimeout".
    std::chrono::milliseconds second{1000};
    // From a failed connect to the connection's own close request.
    std::chrono::milliseconds connectErrorCloseDelay{3000};
};

class Connection : public wxEvtHandler, public TransportOwner {
public:
    using Timing = ConnectionTiming;

    // What the server told about itself (hello, configuration changes) and
    // the connection time; read and written under one lock as a whole.
    struct ServerInfo {
        wxString serverName;
        wxString serverSerial; // the announcement's text until the hello
        wxString hostname;
        wxString interfaceName;
        std::uint8_t serverMajor = 0;
        std::uint8_t serverMinor = 0;
        std::uint8_t serverRevision = 0;
        bool remoteAdmin = false;
        std::array<std::uint8_t, 16> uuid{};
        bool skyReachAvailable = false;
        bool skyReachEnabled = false;
        std::array<std::uint8_t, 16> skyReachId{};
        std::array<std::uint8_t, 4> skyReachPin{};
        std::int8_t skyReachAuthorized = 0;
        bool uaspSupported = false;
        std::int32_t connectedTime = 0; // wxGetLocalTime when the connection started
    };

    static constexpr std::int32_t kDefaultPingInterval = 3;
    static constexpr std::int32_t kDefaultPingTimeout = 10;

    // Takes the transport (owned from now on) and binds the connection's
    // four handlers on the application object. Main thread.
    Connection(std::uint16_t connectionId, Application* application, BridgeSlot* bridgeSlot, Transport* transport,
               const wxString& serviceText, const Timing& timing = Timing());
    // Unbinds the handlers and deletes the transport; what is still queued
    // goes with the queues. Normally called after the closed report; a connection that was
    // never closed is shut down here first. Main thread.
    ~Connection() override;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Starts connectThreadRoutine for a transport that is not yet connected.
    // Main thread, once.
    void startConnectThread();
    // Starts the send, receive, message and ping threads and queues the
    // login. The caller holds getStateLock() (the connect thread, or the
    // manager for an accepted socket before any thread of the connection exists).
    void startConnection();
    std::mutex& getStateLock() { return stateLock_; }

    // Appends a message to the send queue. Null asks the send thread to end
    // (the shutdown's own marker). Any thread.
    void queueTxMsg(MessagePtr message);
    // The bridge's requests skip the send thread: a caller that finds the
    // connection (under the manager's map lock) holds it for one send with
    // holdForSend, which fails once a shutdown has begun, and may then use
    // it without that lock until sendHeld returns; the shutdown waits for
    // every hold to end (its transport close ends a write that blocks).
    bool holdForSend();
    // Sends the message on the calling thread when the transport takes it
    // at once, or queues it (also behind messages still waiting, so the wire
    // keeps the order of the calls); then ends the hold.
    void sendHeld(MessagePtr message);

    // Thread-event handlers (main thread).
    void handleCloseConnection(wxThreadEvent& event);
    void handleServerConfigChanged(wxThreadEvent& event);
    void handleSetServerDebugLevel(wxThreadEvent& event);
    void handleBindProtocolHandler(wxThreadEvent& event);

    // Reads for other components; any thread.
    Transport* getTransport() const { return transport_; }
    Application* getApplication() const { return application_; }
    BridgeSlot* getBridgeSlot() const { return bridgeSlot_; }
    ServerInfo getServerInfo() const;
    wxString getServerSerial() const;
    wxString getServerName() const;
    bool isUaspSupported() const;
    bool hasError() const { return error_.load(); }
    std::int32_t getPingInterval() const { return pingInterval_; }
    std::int32_t getPingTimeout() const { return pingTimeout_; }
    // The handler once the hand-over is done; null before and after.
    ProtocolHandler* getProtocolHandler();

    // TransportOwner.
    std::uint16_t getConnectionId() const override { return connectionId_; }
    bool isRxStopRequested() const override { return rxStopRequested_.load(); }
    bool hasRxEnded() const override { return rxEnded_.load(); }
    bool hasTxEnded() const override { return txEnded_.load(); }
    void setError() override { error_.store(true); }
    std::int32_t getState() const override { return state_.load(); }

    // The snapshot EVENT_CONNECTION_STATE carries.
    ConnectionEvent makeConnectionEvent() const;
    // Queues EVENT_CONNECTION_STATE with the current snapshot. Any thread;
    // callers that change the state hold the state lock while changing it.
    void postConnectionEvent();

    // MSG_SET_DEBUG_LEVEL: enabled in byte 0, the session tag in the next 32
    // bytes (zero-padded, without a terminator when it fills them).
    static MessagePtr buildSetDebugLevelMsg(bool enabled, const wxString& sessionTag);
    // The "seconds" the ping thread waits between pings: the low 8 bits of
    // the interval, at least 1 (0 would ping without pause).
    static int pingWaitSteps(std::int32_t interval);
    // MSG_SERVER_PING_ACK carrying the low 32 bits of the given time.
    static MessagePtr buildServerPingAckMsg(std::uint32_t now);

private:
    void connectThreadRoutine();
    // A thread of the connection could not be started: logged, and the
    // connection asks to be closed.
    void closeWithoutThread(const char* which, const std::string& refusal);
    void closeOnConnectError(const wxString& text);
    void txThreadRoutine();
    void rxThreadRoutine();
    // Marks the server as heard from now (for the ping time-out).
    void noteReceived();
    void handleTransportMsg();
    void serverPingThreadRoutine();
    void handleServerHello(const ProtocolMessage& message);
    void bindToProtocolHandler(const ProtocolMessage& message);
    void applyHello(const ServerHello& hello);
    void shutdownConnection(bool report);
    // Lets the protocol handler's queues drop instead of wait (shutdown).
    void stopHandlerWaits();
    // The shutdown's wait for the holds of holdForSend to end.
    void waitForSenders();
    void waitForShutdown();
    // Takes the state lock unless a shutdown is under way; a thread that
    // needs the lock for a step of its own gives the step up then, since the
    // shutdown holds the lock while it joins that thread.
    bool lockStateUnlessClosing(std::unique_lock<std::mutex>& lock);
    void setState(std::int32_t state) { state_.store(state); }
    // Whole "seconds" (timing_.second) of the monotonic clock.
    std::int64_t wholeSeconds(std::chrono::steady_clock::time_point t) const;

    const std::uint16_t connectionId_;
    Application* const application_; // not owned
    BridgeSlot* const bridgeSlot_;   // not owned; may hold no bridge yet
    Transport* const transport_;     // owned
    const Timing timing_;
    std::int32_t pingInterval_ = kDefaultPingInterval;
    std::int32_t pingTimeout_ = kDefaultPingTimeout;

    mutable std::mutex infoLock_;
    ServerInfo info_; // guarded by infoLock_

    std::atomic<std::int32_t> state_;
    std::atomic<bool> error_{false};
    std::atomic<bool> rxEnded_{false};
    std::atomic<bool> txEnded_{false};
    std::atomic<bool> rxStopRequested_{false};
    std::atomic<bool> pingStopRequested_{false};
    std::atomic<bool> closing_{false}; // a shutdown has begun

    std::mutex stateLock_;

    // No bound: its senders (the bridge, the handler, the ping and receive
    // threads) must neither wait on a server that reads nothing nor lose a
    // message, so a put here never waits or drops.
    BoundedQueue<MessagePtr, Unweighed> txQueue_;
    // Held by whoever writes to the transport (send thread or a holder), from
    // taking a message to its end on the wire; taken before the send queue's lock.
    std::mutex sendLock_;
    bool txBroken_ = false;       // a send failed: later ones are queued; guarded by sendLock_
    std::atomic<int> senders_{0}; // holds from holdForSend
    std::mutex sendersLock_;
    std::condition_variable sendersDone_;

    // Bounded: a full queue holds the receive thread, and TCP then holds the server.
    BoundedMessageQueue rxQueue_;

    // When the server was last heard: written by the receive thread for every
    // message, read by the ping thread, so no lock on the receive path.
    std::atomic<std::chrono::steady_clock::rep> lastRxTicks_{0};

    std::mutex pingLock_;
    std::condition_variable pingCondition_; // wakes the ping thread's wait on stop

    std::mutex handOverLock_;
    std::condition_variable handOverCondition_;
    ProtocolHandler* protocolHandler_ = nullptr; // owned; guarded by handOverLock_ while the hand-over is open
    bool handOverOpen_ = false;                  // the message thread waits for a handler; guarded by handOverLock_

    WorkerThread connectThread_;
    WorkerThread txThread_;
    WorkerThread rxThread_;
    WorkerThread messageThread_;
    WorkerThread pingThread_;
    // Runs the shutdown a close request starts; joined by the destructor, so
    // that its closed report is queued before the object (and, at the end,
    // the application) goes. Started on the main thread.
    WorkerThread shutdownThread_;

    // Main thread only.
    bool closeRequested_ = false;
    bool shutdownStarted_ = false;
    wxEvtHandler* boundOn_ = nullptr;

    // The shutdown has finished; the destructor waits for it.
    std::mutex doneLock_;
    std::condition_variable doneCondition_;
    bool shutdownDone_ = false;
};
