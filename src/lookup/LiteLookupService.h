#pragma once
// A minimal multicast DNS service browser: each start or refresh runs one
// search on its own thread, which sends one PTR question for the service type
// on every IPv4 interface, listens for a few idle passes and announces every
// answer that names an instance of the type with an address and a port.
// Created, started, stopped, refreshed and deleted on the main thread (under
// the base lock); the search thread only reads settings and queues events.

#include "connection/LookupService.h"
#include "lookup/MdnsPacket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class LiteLookupService : public LookupService {
public:
    struct Options {
        bool autoFindDefault = true;                // the start-up auto-find flag (false after "-e")
        bool preferIPv6 = false;                    // "-p": an AAAA address before an A address
        std::chrono::milliseconds passLength{1000}; // one listening pass of a search
    };

    static constexpr std::size_t kMaxSockets = 32;
    static constexpr std::uint16_t kMdnsPort = 5353;
    static constexpr const char* kMdnsGroup = "224.0.0.251";

    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType, const Options& options);
    LiteLookupService(Application* application, const wxString& name, const wxString& description,
                      const wxString& serviceType);
    ~LiteLookupService() override;

    void unbindEvents() override;
    void start() override;
    void stop() override;
    void refresh() override;

    void handleShowSearchingStatus(wxThreadEvent& event);

    std::uint8_t getIdleLimit() const { return idleLimit; }
    const std::string& getServiceType() const { return serviceType; }
    // True while a search thread exists (it may have ended by itself).
    bool isRunning();

    // Process-wide: report search progress as status texts.
    static std::atomic<bool> showSearchingStatus;

private:
    bool startSearch(); // with lock held; false (logged) when no thread can be had
    void joinSearch();  // with lock held
    void lookupThreadRoutine();
    // The search's sockets, one per usable IPv4 interface address.
    std::vector<int> open_client_sockets(std::uint16_t port);
    void sendQuestion(const std::vector<int>& sockets);
    void receiveAnswer(int socket, std::vector<std::uint8_t>& buffer);

    std::string serviceType;
    std::uint8_t idleLimit = 4;
    Options options;
    bool statusBound_ = false;
};
