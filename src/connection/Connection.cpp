#include "connection/Connection.h"

#include "connection/LoginMessage.h"
#include "connection/ProtocolHandler.h"
#include "connection/ProtocolMessage.h"
#include "connection/ServerHello.h"
#include "connection/Transport.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"
#include "events/PayloadAccess.h"
#include "events/ServerConfigChangedEvent.h"
#include "events/SetDebugLevelPayload.h"
#include "events/ThreadDelayedEventPoster.h"
#include "host/Application.h"

#include <ctime>
#include <thread>
#include <wx/app.h>
#include <wx/log.h>
#include <wx/time.h>

namespace {

// Where a user whose client or server is too old finds the current versions.
constexpr const char* kDownloadPage = "https://www.brindlecove.com/downloads";

// How often a thread waiting for the state lock looks whether a shutdown
// has begun (the lock is held only briefly, but for a connect or a shutdown).
constexpr std::chrono::milliseconds kStateLockPoll{5};

// wxGetLocalTime's value (UTC plus the zone's standard-time offset) through
// localtime_r, which leaves the C library's zone state alone once it has been
// read (main calls tzset first): wxGetLocalTime rewrites that state on every
// call, under a lock the thread checker cannot see.
std::int32_t localTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr)
        return static_cast<std::int32_t>(now);
    return static_cast<std::int32_t>(now + local.tm_gmtoff - (local.tm_isdst > 0 ? 3600 : 0));
}

} // namespace

Connection::Connection(std::uint16_t connectionId, Application* application, BridgeSlot* bridgeSlot,
                       Transport* transport, const wxString& serviceText, const Timing& timing)
    : connectionId_(connectionId), application_(application), bridgeSlot_(bridgeSlot), transport_(transport),
      timing_(timing), state_(ConnectionEvent::STATE_CREATED)
{
    info_.serverSerial = serviceText.Clone();
    transport_->setConnection(this);
    noteReceived();
    if (application_) {
        pingInterval_ = application_->readInt("/Transport/PingInterval", kDefaultPingInterval);
        pingTimeout_ = application_->readInt("/Transport/PingTimeout", kDefaultPingTimeout);
    }
    boundOn_ = wxTheApp;
    if (boundOn_) {
        boundOn_->Bind(wxEVT_THREAD, &Connection::handleCloseConnection, this, EVENT_CLOSE_CONNECTION);
        boundOn_->Bind(wxEVT_THREAD, &Connection::handleServerConfigChanged, this, EVENT_SERVER_CONFIG_CHANGED);
        boundOn_->Bind(wxEVT_THREAD, &Connection::handleSetServerDebugLevel, this, EVENT_SET_SERVER_DEBUG_LEVEL);
        boundOn_->Bind(wxEVT_THREAD, &Connection::handleBindProtocolHandler, this, EVENT_BIND_PROTOCOL_HANDLER);
    }
}

Connection::~Connection()
{
    if (boundOn_) {
        boundOn_->Unbind(wxEVT_THREAD, &Connection::handleCloseConnection, this, EVENT_CLOSE_CONNECTION);
        boundOn_->Unbind(wxEVT_THREAD, &Connection::handleServerConfigChanged, this, EVENT_SERVER_CONFIG_CHANGED);
        boundOn_->Unbind(wxEVT_THREAD, &Connection::handleSetServerDebugLevel, this, EVENT_SET_SERVER_DEBUG_LEVEL);
        boundOn_->Unbind(wxEVT_THREAD, &Connection::handleBindProtocolHandler, this, EVENT_BIND_PROTOCOL_HANDLER);
    }
    if (!shutdownStarted_) {
        // Deleted without a close (its owner is being torn down): the
        // threads are ended here so that none outlives the object.
        shutdownStarted_ = true;
        closeRequested_ = true;
        if (ProtocolHandler* handler = getProtocolHandler())
            handler->unbindEvents();
        shutdownConnection(false);
    } else if (shutdownThread_.joinable()) {
        shutdownThread_.join();
    } else {
        waitForShutdown();
    }
    delete transport_;
}

// ---------------------------------------------------------------- reads

Connection::ServerInfo Connection::getServerInfo() const
{
    std::lock_guard<std::mutex> lock(infoLock_);
    ServerInfo copy = info_;
    copy.serverName = info_.serverName.Clone();
    copy.serverSerial = info_.serverSerial.Clone();
    copy.hostname = info_.hostname.Clone();
    copy.interfaceName = info_.interfaceName.Clone();
    return copy;
}

wxString Connection::getServerSerial() const
{
    std::lock_guard<std::mutex> lock(infoLock_);
    return info_.serverSerial.Clone();
}

wxString Connection::getServerName() const
{
    std::lock_guard<std::mutex> lock(infoLock_);
    return info_.serverName.Clone();
}

bool Connection::isUaspSupported() const
{
    std::lock_guard<std::mutex> lock(infoLock_);
    return info_.uaspSupported;
}

ProtocolHandler* Connection::getProtocolHandler()
{
    std::lock_guard<std::mutex> lock(handOverLock_);
    return protocolHandler_;
}

ConnectionEvent Connection::makeConnectionEvent() const
{
    const ServerInfo info = getServerInfo();
    ConnectionEvent e;
    e.connectionId = connectionId_;
    e.state = state_.load();
    e.error = error_.load();
    e.connectedTime = static_cast<std::int64_t>(info.connectedTime);
    e.host = transport_->getHost().Clone();
    e.port = transport_->getPort();
    e.secure = transport_->usesTLS();
    e.transportId = transport_->getTransportId();
    e.serverName = info.serverName;
    e.serverSerial = info.serverSerial;
    e.hostname = info.hostname;
    e.interfaceName = info.interfaceName;
    e.serverMajor = info.serverMajor;
    e.serverMinor = info.serverMinor;
    e.serverRevision = info.serverRevision;
    e.remoteAdmin = info.remoteAdmin;
    e.uuid = info.uuid;
    e.skyReachAvailable = info.skyReachAvailable;
    e.skyReachEnabled = info.skyReachEnabled;
    e.skyReachId = info.skyReachId;
    e.skyReachPin = info.skyReachPin;
    e.skyReachAuthorized = info.skyReachAuthorized;
    return e;
}

void Connection::postConnectionEvent()
{
    queuePayload(EVENT_CONNECTION_STATE, makeConnectionEvent());
}

// ---------------------------------------------------------------- start

void Connection::startConnectThread()
{
    if (const ThreadStart start = connectThread_.start([this] { connectThreadRoutine(); }); !start)
        closeWithoutThread("connect", start.refusal);
}

void Connection::closeWithoutThread(const char* which, const std::string& refusal)
{
    setError();
    wxLogError("Connection %u closes: no %s thread for it (%s)", static_cast<unsigned>(connectionId_), which,
               refusal.c_str());
    // Closed the usual way, on the main thread: the shutdown joins the
    // threads that did start.
    queueLong(EVENT_CLOSE_CONNECTION, connectionId_);
}

bool Connection::lockStateUnlessClosing(std::unique_lock<std::mutex>& lock)
{
    while (!lock.try_lock()) {
        if (closing_.load())
            return false;
        std::this_thread::sleep_for(kStateLockPoll);
    }
    return true;
}

void Connection::connectThreadRoutine()
{
    std::unique_lock<std::mutex> lock(stateLock_, std::defer_lock);
    if (!lockStateUnlessClosing(lock))
        return;
    if (closing_.load())
        return; // closed before it began: nothing to connect for
    setState(ConnectionEvent::STATE_CONNECTING);
    postConnectionEvent();
    const wxString result = transport_->connect();
    if (result.empty())
        startConnection();
    else
        closeOnConnectError(result);
}

void Connection::closeOnConnectError(const wxString& text)
{
    setError();
    wxLogMessage("%s", text);
    // The delayed close knows only the id, never the object.
    const long id = connectionId_;
    const std::chrono::milliseconds delay = timing_.connectErrorCloseDelay;
    auto close = std::unique_ptr<wxThreadEvent>(newThreadEvent(EVENT_CLOSE_CONNECTION));
    close->SetExtraLong(id);
    ThreadDelayedEventPoster::process().postAfter(delay, std::move(close));
}

void Connection::startConnection()
{
    {
        std::lock_guard<std::mutex> lock(infoLock_);
        info_.connectedTime = localTimeNow();
    }
    setState(ConnectionEvent::STATE_CONNECTED);
    postConnectionEvent();

    const struct {
        const char* which;
        WorkerThread& thread;
        void (Connection::*routine)();
    } dataThreads[] = {{"send", txThread_, &Connection::txThreadRoutine},
                       {"receive", rxThread_, &Connection::rxThreadRoutine},
                       {"message", messageThread_, &Connection::handleTransportMsg}};
    for (const auto& t : dataThreads) {
        if (const ThreadStart start = t.thread.start([this, routine = t.routine] { (this->*routine)(); }); !start) {
            closeWithoutThread(t.which, start.refusal);
            return;
        }
    }

    // Built once, by the one thread that starts the connection.
    if (MessagePtr login = LoginMessage::forThisClient(application_).build())
        queueTxMsg(std::move(login));
    if (const ThreadStart start = pingThread_.start([this] { serverPingThreadRoutine(); }); !start)
        closeWithoutThread("ping", start.refusal);
}

// ---------------------------------------------------------------- hello

void Connection::bindToProtocolHandler(const ProtocolMessage& message)
{
    const std::span<const std::uint8_t> payload = message.payload();
    std::uint8_t version = 0;
    if (ServerHello::peekVersion(payload, version) && version != ServerHello::kProtocolVersion) {
        wxLogError("Protocol version %d is not handled. You need to upgrade your client AND server. Please visit "
                   "%s to download",
                   int(version), kDownloadPage);
        return;
    }
    ServerHello hello;
    if (!ServerHello::parse(payload, hello)) {
        // Too short to hold the fields every hello carries; nothing of it is used.
        wxLogError("Connection %u: server hello of %u bytes is too short, %u needed", unsigned(connectionId_),
                   unsigned(payload.size()), unsigned(ServerHello::kBaseLength));
        return;
    }
    applyHello(hello);

    std::unique_lock<std::mutex> lock(handOverLock_);
    handOverOpen_ = true;
    if (!queueLong(EVENT_BIND_PROTOCOL_HANDLER, connectionId_)) {
        handOverOpen_ = false;
        return;
    }
    // The shutdown wakes this wait when it begins, so that it never waits
    // for a hand-over that the main thread will no longer make.
    handOverCondition_.wait(lock, [this] { return protocolHandler_ != nullptr || closing_.load(); });
    handOverOpen_ = false;
}

void Connection::applyHello(const ServerHello& hello)
{
    std::lock_guard<std::mutex> lock(infoLock_);
    if (!hello.serverName.empty())
        info_.serverName = hello.serverName.Clone();
    info_.serverSerial = hello.serverSerial.Clone();
    info_.uuid = hello.uuid;
    info_.serverMajor = hello.serverMajor;
    info_.serverMinor = hello.serverMinor;
    info_.serverRevision = hello.serverRevision;
    if (hello.hasRemoteAdmin)
        info_.remoteAdmin = hello.remoteAdmin;
    if (hello.hasHostname)
        info_.hostname = hello.hostname.Clone();
    if (hello.hasInterfaceName)
        info_.interfaceName = hello.interfaceName.Clone();
    if (hello.hasSkyReach) {
        info_.skyReachAvailable = hello.skyReachAvailable;
        info_.skyReachEnabled = hello.skyReachEnabled;
        info_.skyReachId = hello.skyReachId;
    }
    if (hello.hasSkyReachPin) {
        info_.skyReachPin = hello.skyReachPin;
        info_.skyReachAuthorized = hello.skyReachAuthorized;
    }
    if (hello.hasUasp)
        info_.uaspSupported = hello.uaspSupported;
}

// ---------------------------------------------------------------- handlers

void Connection::handleBindProtocolHandler(wxThreadEvent& event)
{
    if (event.GetExtraLong() != long(connectionId_)) {
        event.Skip();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(handOverLock_);
        // Given up by a shutdown that began first, or already made.
        if (!handOverOpen_ || protocolHandler_)
            return;
        ProtocolHandler* handler = createProtocolHandler(*this);
        if (!handler->isRunning()) {
            // It has logged why; the hand-over stays open until the
            // shutdown wakes the message thread.
            delete handler;
            setError();
            queueLong(EVENT_CLOSE_CONNECTION, connectionId_);
            return;
        }
        // A close handled before this event found no handler to unbind;
        // the bindings must still go on this thread before the shutdown
        // deletes the handler.
        if (closeRequested_)
            handler->unbindEvents();
        protocolHandler_ = handler;
    }
    handOverCondition_.notify_one();
}

void Connection::handleCloseConnection(wxThreadEvent& event)
{
    event.Skip();
    const long id = event.GetExtraLong();
    if (id != -1 && id != long(connectionId_))
        return;
    // A second request (ping time-out and a disconnect, say) is ignored: the
    // first shutdown already runs, and the object is gone once it reports.
    if (closeRequested_)
        return;
    closeRequested_ = true;
    if (ProtocolHandler* handler = getProtocolHandler())
        handler->unbindEvents();
    shutdownStarted_ = true;
    if (const ThreadStart start = shutdownThread_.start([this] { shutdownConnection(true); }); !start) {
        // No thread for it: the shutdown runs here, once, as it would there.
        wxLogMessage("Connection %u closes without a shutdown thread (%s)", static_cast<unsigned>(connectionId_),
                     start.refusal.c_str());
        shutdownConnection(true);
    }
}

void Connection::handleServerConfigChanged(wxThreadEvent& event)
{
    event.Skip();
    ServerConfigChangedEvent change;
    if (!readPayload(event, change) || change.connectionId != connectionId_)
        return;
    {
        std::lock_guard<std::mutex> lock(infoLock_);
        info_.serverName = change.serverName.Clone();
        info_.skyReachAvailable = change.skyReachAvailable;
        info_.skyReachEnabled = change.skyReachEnabled;
        info_.skyReachId = change.skyReachId;
        info_.skyReachAuthorized = change.skyReachAuthorized;
    }
    postConnectionEvent();
}

void Connection::handleSetServerDebugLevel(wxThreadEvent& event)
{
    SetDebugLevelPayload level;
    if (!readPayload(event, level))
        return;
    if (MessagePtr m = buildSetDebugLevelMsg(level.enabled, level.sessionTag))
        queueTxMsg(std::move(m));
}

// ---------------------------------------------------------------- shutdown

void Connection::stopHandlerWaits()
{
    std::lock_guard<std::mutex> lock(handOverLock_);
    if (protocolHandler_)
        protocolHandler_->stopWaiting();
}

void Connection::shutdownConnection(bool report)
{
    closing_.store(true);
    {
        // Wakes a hello hand-over waiting for the main thread.
        std::lock_guard<std::mutex> lock(handOverLock_);
    }
    handOverCondition_.notify_all();
    // The threads may wait for room the main thread makes: this may be the
    // main thread, and their messages are of no use now.
    stopHandlerWaits();
    // Before the state lock, which a connect holds for all its length: the
    // close is what ends a connect or handshake that waits on its peer.
    transport_->close();
    waitForSenders();

    std::unique_lock<std::mutex> lock(stateLock_);
    if (state_.load() == ConnectionEvent::STATE_CLOSED)
        return;
    if (connectThread_.joinable())
        connectThread_.join();
    if (rxThread_.joinable()) {
        rxStopRequested_.store(true);
        rxQueue_.stopWaiting();
        rxThread_.join();
    }
    if (messageThread_.joinable()) {
        // Again: a hand-over may have made the handler since the first call.
        stopHandlerWaits();
        rxQueue_.put(nullptr);
        messageThread_.join();
    }
    if (pingThread_.joinable()) {
        {
            std::lock_guard<std::mutex> p(pingLock_);
            pingStopRequested_.store(true);
        }
        pingCondition_.notify_all();
        pingThread_.join();
    }
    if (txThread_.joinable()) {
        queueTxMsg(nullptr);
        txThread_.join();
    }
    ProtocolHandler* handler = nullptr;
    {
        std::lock_guard<std::mutex> h(handOverLock_);
        handler = protocolHandler_;
        protocolHandler_ = nullptr;
    }
    if (handler) {
        handler->queueMsg(nullptr);
        handler->joinThread();
        delete handler;
    }
    transport_->freeSSL();
    transport_->releaseCompressionBuffer();
    setState(ConnectionEvent::STATE_CLOSED);
    lock.unlock();

    wxThreadEvent* closed = nullptr;
    if (report) {
        closed = newThreadEvent(EVENT_CONNECTION_STATE);
        closed->SetPayload(makeConnectionEvent());
    }
    {
        std::lock_guard<std::mutex> done(doneLock_);
        shutdownDone_ = true;
        // Notified under the lock: a waiting destructor may free the object
        // as soon as it has the lock back.
        doneCondition_.notify_all();
    }
    // The last act; the manager deletes the connection on this report.
    if (closed)
        queueThreadEvent(closed);
}

void Connection::waitForShutdown()
{
    std::unique_lock<std::mutex> lock(doneLock_);
    doneCondition_.wait(lock, [this] { return shutdownDone_; });
}
