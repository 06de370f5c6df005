/*
 * Turns servers reported by the look-up services into Connection objects, keeps them in a map by
 * id and deletes each one once it reports that it has closed. The event handlers run on the main
 * thread; mapLock_ guards the map against other threads that look up or send. Two helper threads,
 * one for the periodic refresh and one for the stop, act on the rest by queueing events. A stop
 * ends the refresh, tells the look-up services to stop, asks the connections to close and waits
 * for an empty map; then the handlers are unbound and the services deleted.
 */
#include "connection/ConnectionManager.h"

#include "connection/LookupService.h"
#include "connection/LookupServiceFactory.h"
#include "connection/Transport.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"
#include "events/HostPortPayload.h"
#include "events/LookupStateChangePayload.h"
#include "events/LookupStateControlEvent.h"
#include "events/PayloadAccess.h"
#include "host/Application.h"

#include <wx/app.h>
#include <wx/log.h>

// Both bindHandlers and unbindHandlers walk this table, so an entry added here is bound and
// unbound alike.
const ConnectionManager::Binding ConnectionManager::kBindings[] = {
    {EVENT_SERVER_FOUND, &ConnectionManager::handleServerFound},
    {EVENT_REMOVE_MANUAL_HUB, &ConnectionManager::handleDisconnectServer},
    {EVENT_CONNECTION_STATE, &ConnectionManager::handleConnectionEnded},
    {EVENT_STOP_CONNECTION_MANAGER, &ConnectionManager::handleStopRequest},
    {EVENT_AUTO_REFRESH, &ConnectionManager::handleAutoRefresh},
    {EVENT_CLOSE_ALL_CONNECTIONS, &ConnectionManager::handleCloseAllConnections},
    {EVENT_CONNECTIONS_CLOSED, &ConnectionManager::handleStopped},
    {EVENT_SUSPEND_CONNECTING, &ConnectionManager::handleSuspendConnecting},
    {EVENT_RESUME_CONNECTING, &ConnectionManager::handleResumeConnecting},
};

ConnectionManager::ConnectionManager(Application* application, BridgeSlot* bridgeSlot, const Options& options,
                                     const LookupServiceFactory& lookups)
    : application_(application), bridgeSlot_(bridgeSlot), options_(options)
{
    const wxString caFile = application_->readString("/General/SSLCAFile", wxString());
    if (!caFile.empty())
        wxLogMessage("Using SSL CA File %s", caFile);
    // Bound before the look-up services are created, so that a server reported early already finds
    // its handler.
    bindHandlers();
    // The callback takes mapLock_, which is not recursive, so it must not be called on a thread
    // that already holds it. The manager owns the returned services and deletes them in
    // deleteLookupServices.
    lookupServices_ =
        lookups.createLookupServices(application_, options_, [this](const std::array<std::uint8_t, 16>& id) {
            return isSkyReachServerConnected(id);
        });
    if (const ThreadStart start = autoRefreshThread_.start([this] { autoRefreshThreadRoutine(); }); !start)
        wxLogError("No auto-refresh of the servers: no thread for it (%s)", start.refusal.c_str());
}

ConnectionManager::~ConnectionManager()
{
    // Joined before anything is torn down, as its routine uses the map, the locks and the refresh
    // thread.
    if (stopThread_.joinable())
        stopThread_.join();
    // Normally all of this is gone by now (see handleStopped).
    stopAutoRefresh();
    // After a completed stop this and the next call do nothing: handlersBound_ is false and the
    // service list is empty.
    unbindHandlers();
    deleteLookupServices(true);
    std::map<std::uint16_t, std::unique_ptr<Connection>> left;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        // Swapped out so that the connections are destroyed without mapLock_; one of their threads
        // waiting for that lock could otherwise never be joined.
        left.swap(connections_);
    }
    left.clear(); // each connection ends its threads as it goes
}

void ConnectionManager::bindHandlers()
{
    // Remembered so that unbinding addresses the same object. Without an application object
    // nothing is bound and handlersBound_ stays false.
    boundOn_ = wxTheApp;
    if (!boundOn_)
        return;
    for (const Binding& b : kBindings)
        boundOn_->Bind(wxEVT_THREAD, b.method, this, b.id);
    handlersBound_ = true;
}

void ConnectionManager::unbindHandlers()
{
    if (!handlersBound_)
        return;
    for (const Binding& b : kBindings)
        boundOn_->Unbind(wxEVT_THREAD, b.method, this, b.id);
    handlersBound_ = false;
}

bool ConnectionManager::isSkyReachServerConnected(const std::array<std::uint8_t, 16>& skyReachId)
{
    std::lock_guard<std::mutex> lock(mapLock_);
    for (const auto& [connectionId, c] : connections_) {
        const Connection::ServerInfo info = c->getServerInfo();
        // A matching id alone is not enough: a server whose SkyReach is unavailable or switched
        // off does not count as connected.
        if (info.skyReachAvailable && info.skyReachEnabled && info.skyReachId == skyReachId)
            return true;
    }
    return false;
}

// Unbinds all services before the first is stopped or deleted, so that none still receives events
// while the others go. With stopFirst false the caller must know that they have stopped already.
void ConnectionManager::deleteLookupServices(bool stopFirst)
{
    for (LookupService* s : lookupServices_)
        s->unbindEvents();
    for (LookupService* s : lookupServices_) {
        if (stopFirst)
            s->stop();
        delete s;
    }
    lookupServices_.clear();
}

// Gives null for an unknown name. The list is not covered by mapLock_, and the pointer is good
// only until deleteLookupServices runs.
LookupService* ConnectionManager::findLookupService(const wxString& name) const
{
    for (LookupService* s : lookupServices_)
        if (s->getName() == name)
            return s;
    return nullptr;
}

// ---------------------------------------------------------------- look-ups

int ConnectionManager::connectionCount()
{
    std::lock_guard<std::mutex> lock(mapLock_);
    return static_cast<int>(connections_.size());
}

// The caller must hold mapLock_. The pointer may be used only under that lock or under a hold
// taken with holdForSend, since handleConnectionEnded may delete the connection afterwards.
Connection* ConnectionManager::findConnectionLocked(std::uint16_t connectionId)
{
    auto it = connections_.find(connectionId);
    return it == connections_.end() ? nullptr : it->second.get();
}

wxString ConnectionManager::getConnectionName(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mapLock_);
    Connection* c = findConnectionLocked(connectionId);
    return c ? c->getServerSerial() : wxString();
}

wxString ConnectionManager::getConnectionAddressText(std::uint16_t connectionId)
{
    std::lock_guard<std::mutex> lock(mapLock_);
    Connection* c = findConnectionLocked(connectionId);
    return c ? getAddressText(*c->getTransport()) : wxString();
}

// Returns false only for an unknown id. True means that the message was handed over, not that it
// has reached the server.
bool ConnectionManager::sendToConnection(std::uint16_t connectionId, MessagePtr msg)
{
    Connection* c = nullptr;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        c = findConnectionLocked(connectionId);
        if (!c)
            return false;
        // Taken while mapLock_ still keeps the connection in the map; after the unlock only the
        // hold keeps it from being deleted.
        if (!c->holdForSend()) {
            // Closing: the send queue takes the message.
            c->queueTxMsg(std::move(msg));
            return true;
        }
    }
    // The hold keeps the connection while the send may block, without the map lock.
    c->sendHeld(std::move(msg));
    return true;
}

// Leaves version untouched when the id is unknown.
bool ConnectionManager::serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version)
{
    std::lock_guard<std::mutex> lock(mapLock_);
    Connection* c = findConnectionLocked(connectionId);
    if (!c)
        return false;
    const Connection::ServerInfo info = c->getServerInfo();
    version = {info.serverMajor, info.serverMinor, info.serverRevision};
    return true;
}

// ---------------------------------------------------------------- servers

bool ConnectionManager::isDuplicateLocked(const Transport& transport, const wxString& serviceText)
{
    // The same serial, or the same port and host, makes a duplicate. Hosts are compared as text
    // without regard to case: "HUB" and "hub" on one port match, but a host name and its numeric
    // address do not.
    for (const auto& [id, c] : connections_) {
        if (c->getServerSerial() == serviceText)
            return true;
        const Transport& t = *c->getTransport();
        if (t.getPort() == transport.getPort() && t.getHost().IsSameAs(transport.getHost(), false))
            return true;
    }
    return false;
}

std::uint16_t ConnectionManager::chooseId(std::uint16_t start, std::size_t used,
                                          const std::function<bool(std::uint16_t)>& inUse)
{
    // With every id taken the search would never end; the server is refused.
    if (used >= kMaxConnections)
        return 0;
    // Ids run from 1 to 65535, as 0 means that none was found. With start 65535 in use the search
    // goes on at 1.
    std::uint16_t id = start == 0 ? 1 : start;
    while (inUse(id))
        id = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
    return id;
}

void ConnectionManager::handleServerFound(wxThreadEvent& event)
{
    LookupStateChangePayload found;
    if (!readPayload(event, found) || !found.transport)
        return;
    // A bare pointer that this handler must dispose of: each way out below either deletes it or
    // has passed it to the new Connection.
    Transport* transport = found.transport;
    if (connectingSuspended_) {
        delete transport;
        return;
    }
    std::lock_guard<std::mutex> lock(mapLock_);
    // Once the stop has seen the last connection end, a new one would outlive it.
    if (allClosed_ || isDuplicateLocked(*transport, found.serviceText)) {
        delete transport;
        return;
    }
    const std::uint16_t id =
        chooseId(nextId_, connections_.size(), [this](std::uint16_t i) { return connections_.count(i) != 0; });
    if (id == 0) {
        wxLogMessage("All %u connection ids are in use, server %s:%d refused", unsigned(kMaxConnections),
                     transport->getHost(), transport->getPort());
        delete transport;
        return;
    }
    auto connection = std::make_unique<Connection>(id, application_, bridgeSlot_, transport, found.serviceText,
                                                   options_.connectionTiming);
    // A transport that is still closed has to be connected first, which is left to a thread of the
    // connection so that the main thread does not wait.
    if (transport->isClosed()) {
        connection->startConnectThread();
    } else {
        // An accepted socket: no thread of the connection exists yet, so the
        // main thread may take its state lock here.
        std::lock_guard<std::mutex> state(connection->getStateLock());
        connection->startConnection();
    }
    // mapLock_ has been held since before the start, so a thread that looks this id up meanwhile
    // waits until the entry is there.
    connections_.emplace(id, std::move(connection));
    // Counting on from the last id means that a freed one comes up again only after the counter
    // has gone round.
    nextId_ = static_cast<std::uint16_t>(id + 1); // 65535 + 1 gives 0, read as 1
    // The stop asks every connection to close only once; one made after
    // that request would keep the stop waiting for ever, so it is closed now.
    if (stopping_)
        queueLong(EVENT_CLOSE_CONNECTION, id);
}

void ConnectionManager::handleDisconnectServer(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload server;
    if (!readPayload(event, server))
        return;
    std::lock_guard<std::mutex> lock(mapLock_);
    for (const auto& [id, c] : connections_) {
        const Transport& t = *c->getTransport();
        if (t.getPort() == server.port && t.getHost().IsSameAs(server.host, false)) {
            // Only asks for the close; the entry stays in the map until the connection reports
            // STATE_CLOSED.
            queueLong(EVENT_CLOSE_CONNECTION, id);
            return;
        }
    }
}

void ConnectionManager::handleConnectionEnded(wxThreadEvent& event)
{
    event.Skip();
    ConnectionEvent report;
    // States are combined flags, so this accepts only a report that is exactly STATE_CLOSED. A
    // repeated report finds no entry below and ends there.
    if (!readPayload(event, report) || report.state != ConnectionEvent::STATE_CLOSED)
        return;
    std::unique_ptr<Connection> gone;
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        auto it = connections_.find(report.connectionId);
        if (it == connections_.end())
            return;
        gone = std::move(it->second);
        connections_.erase(it);
    }
    // The stop thread may go on before the connection is deleted, but the event it queues is
    // handled on this thread, after this handler has returned.
    connectionsChanged_.notify_all();
    // Deleted outside the lock: a thread that found it under the lock is done with it.
    gone.reset();
    if (stopWithoutThread_)
        finishStopWhenAllClosed();
}

void ConnectionManager::handleCloseAllConnections(wxThreadEvent&)
{
    // -1 addresses all connections and cannot clash with an id. Unlike a stop, this leaves
    // stopping_ unset, so servers found later are still connected.
    queueLong(EVENT_CLOSE_CONNECTION, -1);
}

void ConnectionManager::handleSuspendConnecting(wxThreadEvent& event)
{
    event.Skip();
    // Affects new servers only. Those found while suspended are dropped, not remembered, and must
    // be reported again after the resume.
    connectingSuspended_ = true;
}

void ConnectionManager::handleResumeConnecting(wxThreadEvent& event)
{
    event.Skip();
    connectingSuspended_ = false;
}

// ---------------------------------------------------------------- refresh

void ConnectionManager::handleAutoRefresh(wxThreadEvent&)
{
    queuePayload(EVENT_LOOKUP_STATE_CONTROL,
                 LookupStateControlEvent(wxString(), LookupStateControlEvent::STATE_REFRESH));
}

void ConnectionManager::autoRefreshThreadRoutine()
{
    std::int32_t period = application_->readInt("/General/AutoRefreshLookupPeriod", kDefaultAutoRefreshPeriod);
    // A period of 0 or less would refresh without pause.
    if (period < 1)
        period = 1;
    // The period is waited out in two steps per unit: with a refreshStep of half a second, 30
    // gives 60 steps or 30 seconds. The 64-bit product cannot overflow for any 32-bit period.
    const std::int64_t steps = 2 * std::int64_t(period);
    std::unique_lock<std::mutex> lock(refreshLock_);
    while (!stopRequested_.load()) {
        for (std::int64_t i = 0; i < steps; ++i) {
            // True means that a stop was requested; false means that the step ran its full time,
            // even if there were spurious wake-ups.
            if (refreshCondition_.wait_for(lock, options_.refreshStep, [this] { return stopRequested_.load(); }))
                return;
        }
        queueEvent(EVENT_AUTO_REFRESH);
    }
}

void ConnectionManager::stopAutoRefresh()
{
    {
        // The flag is set under the lock so that the notification cannot fall between the thread's
        // check and its sleep, which would delay the join by a step.
        std::lock_guard<std::mutex> lock(refreshLock_);
        stopRequested_.store(true);
    }
    refreshCondition_.notify_all();
    if (autoRefreshThread_.joinable())
        autoRefreshThread_.join();
}

// ---------------------------------------------------------------- stop

void ConnectionManager::handleStopRequest(wxThreadEvent&)
{
    // One stop at a time: a second request while one runs is ignored (the
    // running one cannot be joined here without blocking the events it waits for).
    if (stopThread_.joinable() || stopWithoutThread_)
        return;
    // Set before any close request goes out, so that handleServerFound closes whatever it still
    // adds.
    stopping_ = true;
    if (const ThreadStart start = stopThread_.start([this] { stopThreadRoutine(); }); !start) {
        // Nothing may wait here: the main thread closes the connections,
        // and the last closed report finishes the stop.
        wxLogError("The connection manager stops without a stop thread (%s)", start.refusal.c_str());
        stopWithoutThread_ = true;
        stopAutoRefresh();
        queuePayload(EVENT_LOOKUP_STATE_CONTROL,
                     LookupStateControlEvent(wxString(), LookupStateControlEvent::STATE_STOP));
        queueLong(EVENT_CLOSE_CONNECTION, -1);
        // Needed for a map that is already empty, as no closed report would come then. Otherwise
        // this returns at once and handleConnectionEnded calls it again.
        finishStopWhenAllClosed();
    }
}

void ConnectionManager::finishStopWhenAllClosed()
{
    {
        std::lock_guard<std::mutex> lock(mapLock_);
        // allClosed_ also makes sure that EVENT_CONNECTIONS_CLOSED is queued only once on this
        // path.
        if (!connections_.empty() || allClosed_)
            return;
        allClosed_ = true;
    }
    queueEvent(EVENT_CONNECTIONS_CLOSED);
}

void ConnectionManager::stopThreadRoutine()
{
    // The refresh thread ends first, so it queues no further refresh once the services are told to
    // stop.
    stopAutoRefresh();
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent(wxString(), LookupStateControlEvent::STATE_STOP));
    queueLong(EVENT_CLOSE_CONNECTION, -1);
    {
        // Woken by each connection that ends, so the stop goes on as soon as the last has.
        std::unique_lock<std::mutex> lock(mapLock_);
        connectionsChanged_.wait(lock, [this] { return connections_.empty(); });
        // Set under the same lock as the check for an empty map: handleServerFound either adds its
        // connection before, and the wait goes on, or sees the flag and refuses the server.
        allClosed_ = true;
    }
    queueEvent(EVENT_CONNECTIONS_CLOSED);
}

void ConnectionManager::handleStopped(wxThreadEvent&)
{
    unbindHandlers();
    // Every service's stop ran on the stop's EVENT_LOOKUP_STATE_CONTROL.
    deleteLookupServices(false);
    // Queued last, when the handlers are unbound and the services gone.
    queueEvent(EVENT_CONNECTION_MANAGER_STOPPED);
}
