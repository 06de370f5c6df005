#pragma once
// Sole owner of the connections and lookup services. One Connection per
// announced server; it allots the 16-bit ids, keeps the live ones in a map
// (read by others under getMapLock()), re-triggers the lookups periodically
// and drives the ordered stop ending in EVENT_CONNECTION_MANAGER_STOPPED.
//
// Threads: created and deleted on the main thread, where its handlers run;
// its auto-refresh and stop threads only queue events and count the map.
// getConnectionName, getConnectionAddressText, connectionCount and the map
// (under getMapLock()) may be used from any thread.

#include "base/WorkerThread.h"
#include "connection/Connection.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <wx/event.h>
#include <wx/string.h>

class Application;
class LookupService;
class LookupServiceFactory;

class ConnectionManager : public wxEvtHandler {
public:
    static constexpr std::int32_t kDefaultAutoRefreshPeriod = 30;
    static constexpr std::size_t kMaxConnections = 65535;

    struct Options {
        // Half a "second" of "/General/AutoRefreshLookupPeriod": the refresh
        // thread sleeps twice the period in steps of this length.
        std::chrono::milliseconds refreshStep{500};
        // From the manual service's creation to its first scan.
        std::chrono::milliseconds manualScanDelay{1000};
        Connection::Timing connectionTiming;
        // The start-up auto-find flag and "-p", as the application was started.
        bool autoFindDefault = true;
        bool preferIPv6 = false;
    };

    // bridgeSlot is where the application publishes its bridge, so the
    // connections see a bridge created later.
    // lookups makes the lookup services (in the constructor only).
    ConnectionManager(Application* application, BridgeSlot* bridgeSlot, const Options& options,
                      const LookupServiceFactory& lookups);
    // After EVENT_CONNECTION_MANAGER_STOPPED nothing is left to end here; a
    // manager deleted without that stop ends its threads, lookup services and
    // connections itself.
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Number of live connections (closing ones included), under the map lock.
    int connectionCount();
    // The serial of the connection (the announcement's text before its
    // hello); empty when no connection has the id.
    wxString getConnectionName(std::uint16_t connectionId);
    // The numeric peer address of the connection's transport; empty when no
    // connection has the id.
    wxString getConnectionAddressText(std::uint16_t connectionId);
    // Sends msg on the calling thread, or queues it on the connection's send
    // queue (Connection::sendHeld). False when no connection has the id
    // (msg is then dropped).
    bool sendToConnection(std::uint16_t connectionId, MessagePtr msg);
    // The version the connection's server reported; false when none has the id.
    bool serverVersion(std::uint16_t connectionId, std::array<std::uint8_t, 3>& version);

    // The map lock and a look-up under it: a connection found while holding
    // the lock is not deleted before the lock is released.
    std::mutex& getMapLock() { return mapLock_; }
    Connection* findConnectionLocked(std::uint16_t connectionId);
    // True when a live connection's server reported SkyReach available and
    // enabled with this id (the SkyReach lookup asks from its refresh thread).
    bool isSkyReachServerConnected(const std::array<std::uint8_t, 16>& skyReachId);

    // The lookup services in creation order (main thread).
    const std::vector<LookupService*>& getLookupServices() const { return lookupServices_; }
    LookupService* findLookupService(const wxString& name) const;

    // The first id from start on (0 counts as 1, 65535 is followed by 1)
    // that is not in use; 0 when all 65535 are (used is their number).
    static std::uint16_t chooseId(std::uint16_t start, std::size_t used,
                                  const std::function<bool(std::uint16_t)>& inUse);

    // Thread-event handlers (main thread).
    void handleServerFound(wxThreadEvent& event);
    void handleDisconnectServer(wxThreadEvent& event);
    void handleConnectionEnded(wxThreadEvent& event);
    void handleStopRequest(wxThreadEvent& event);
    void handleAutoRefresh(wxThreadEvent& event);
    void handleCloseAllConnections(wxThreadEvent& event);
    void handleStopped(wxThreadEvent& event);
    void handleSuspendConnecting(wxThreadEvent& event);
    void handleResumeConnecting(wxThreadEvent& event);

private:
    struct Binding {
        int id;
        void (ConnectionManager::*method)(wxThreadEvent&);
    };
    static const Binding kBindings[];

    void bindHandlers();
    void unbindHandlers();
    void deleteLookupServices(bool stopFirst);
    void autoRefreshThreadRoutine();
    void stopThreadRoutine();
    // The stop without its thread: ends it once no connection is left. Main thread.
    void finishStopWhenAllClosed();
    void stopAutoRefresh();
    bool isDuplicateLocked(const Transport& transport, const wxString& serviceText);

    Application* const application_; // not owned
    BridgeSlot* const bridgeSlot_;   // not owned
    const Options options_;
    wxEvtHandler* boundOn_ = nullptr;
    bool handlersBound_ = false;
    std::vector<LookupService*> lookupServices_; // owned, in creation order

    std::mutex mapLock_;
    std::map<std::uint16_t, std::unique_ptr<Connection>> connections_; // guarded by mapLock_
    std::condition_variable connectionsChanged_;                       // a connection left connections_
    bool allClosed_ = false;   // guarded by mapLock_: the stop has seen the last connection end
    std::uint16_t nextId_ = 1; // guarded by mapLock_

    std::atomic<bool> stopRequested_{false};
    std::mutex refreshLock_;
    std::condition_variable refreshCondition_; // wakes the refresh thread's sleep on stop
    bool connectingSuspended_ = false;         // main thread only
    bool stopping_ = false;                    // main thread only: the stop has begun
    bool stopWithoutThread_ = false;           // main thread only: the stop runs there, without its thread
    WorkerThread autoRefreshThread_;
    WorkerThread stopThread_;
};
