#pragma once
// The lookup service for servers reached through the SkyReach rendezvous service
// ("SkyReach Lookup"). It keeps this client's own SkyReach id and pin in the settings;
// every 9 seconds its refresh thread starts one rendezvous attempt (a request thread
// running a RendezvousSession, joined later) for each SkyReach address of "/Settings/ManualHubs"
// whose server is not connected yet. A punched path comes back as
// EVENT_SKYREACH_CONNECTION_AVAILABLE, is wrapped in a SkyReachTransport on the main
// thread and announced like any found server. The service also adds and removes
// SkyReach entries of the manual list, and forgets an address once the rendezvous
// server rejects its pin.
//
// Threads: created, driven and deleted on the main thread, where its handlers, start,
// stop and loadSkyReachId run. The refresh thread reads the settings and asks the
// connected-server query; a request thread uses just its own request and session,
// the stop flag, and ids and texts that stay constant once refreshing has begun.
// stop waits for the refresh thread and for every request thread it started.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>

#include "base/WorkerThreads.h"
#include "connection/LookupService.h"
#include "lookup/RendezvousSession.h"
#include "lookup/SkyReachAddress.h"
#include "lookup/SkyReachLink.h"

class SkyReachRendezvousConnectionAvailablePayload;

class SkyReachLookupService : public LookupService {
public:
    // Queues EVENT_SKYREACH_CONNECTION_AVAILABLE with the payload; the event
    // owns payload.socket from now on and closes it unless the service's
    // handler takes it. Any thread.
    static bool queueConnectionAvailable(const SkyReachRendezvousConnectionAvailablePayload& payload);

    // True when a live connection's hello reported SkyReach available and enabled with
    // this id. Called from the refresh thread; the owner answers under its map lock.
    using ConnectedQuery = std::function<bool(const std::array<std::uint8_t, 16>& skyReachId)>;

    struct Options {
        std::chrono::milliseconds refreshInterval{9000};
        // The sessions' timings; attemptTimeout (7 s) bounds each request.
        RendezvousTimings rendezvous;
        // The local IPv4 addresses to register from; empty: the system's interfaces.
        std::vector<in_addr> localAddresses;
        // For the transports made from found paths.
        SkyReachLink::Settings link;
        const char* uuidPath = kKernelUuidPath;
    };

    // Reads the rendezvous server's host and port, binds the handlers on the
    // application object, seeds the process-wide random generator and starts.
    // isConnected may be empty (no connection ever counts as this server's); it must
    // be callable from the moment it is passed in.
    explicit SkyReachLookupService(Application* application, ConnectedQuery isConnected = ConnectedQuery());
    SkyReachLookupService(Application* application, ConnectedQuery isConnected, Options options);
    ~SkyReachLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    // Makes sure the own id and pin exist, reading them from the settings or making
    // and storing new ones. Main thread, while the refresh thread is not running.
    void loadSkyReachId();

    // Main-thread handlers.
    void handleAddSkyReachAddress(wxThreadEvent& event);
    void handleRemoveSkyReachAddress(wxThreadEvent& event);
    void handleConnectionAvailable(wxThreadEvent& event);

    const SkyReachId& getOwnId() const { return ownId_; }
    const SkyReachPin& getOwnPin() const { return ownPin_; }
    const std::string& getServerHost() const { return serverHost_; }
    const std::string& getServerPort() const { return serverPort_; }
    // Request threads still running (for tests).
    int activeRequests();

private:
    struct Request;

    void refreshThreadRoutine();
    void refreshPass();
    void startRequest(const SkyReachId& peerId, const SkyReachPin& peerPin);
    static void requestThreadRoutine(Request* request);
    // Waits up to `total` or until the stop; false when the stop flag was seen.
    bool waitForRefresh(std::chrono::milliseconds total);
    void bindHandlers();

    // Rendezvous callbacks; userData is the request.
    static void skyReachRendezvous_logWriter(const char* text, void* userData);
    static void skyReachRendezvous_wrongPin(const SkyReachId& peerId, const SkyReachPin& peerPin, void* userData);
    static void handleRegistered(void* userData);
    static void handleSessionEnded(void* userData);
    static void onConnectionAvailable(const RendezvousPath& path, void* userData);
    static const char* getClientName(void* userData);
    static void handleRegistrationResult(void* userData, const RendezvousReserved& reserved, std::uint8_t result);
    static std::vector<in_addr> listLocalAddresses(void* userData);

    const Options options_;
    ConnectedQuery isConnected_;
    std::string serverHost_;
    std::string serverPort_;
    SkyReachId ownId_{};
    SkyReachPin ownPin_{};
    RendezvousReserved reserved_{};
    bool handlersBound_ = false;

    // Set while the service is not running; read by the refresh and request threads.
    std::atomic<bool> refreshStop_{true};
    // Wakes the refresh thread's wait when the stop sets refreshStop_.
    std::mutex refreshWakeLock_;
    std::condition_variable refreshWake_;

    // Every request thread is joined: the ones that have ended at the next start
    // of a request, the rest by the stop.
    WorkerThreads requestThreads_;
};
