#pragma once
// The manual server list as a lookup service ("Manual"): every scan announces
// each server address of "/Settings/ManualHubs" with a new, not yet
// connected TCP transport (TLS when its port is in "/General/SSLPort"); the
// connection manager drops the servers it already has. The control API's
// add and remove requests keep the list up to date. An entry whose port is
// outside 1-65535 is skipped with one log line, never connected to. The first scan is
// posted, one delay after construction, by the process's delayed poster.
// Created, driven and deleted on the main thread, where all its handlers
// run; the delayed post names no object, so it may outlive the service.

#include "connection/LookupService.h"

#include <chrono>
#include <set>
#include <wx/string.h>

class ManualLookupService : public LookupService {
public:
    static constexpr std::chrono::milliseconds kDefaultScanDelay{1000};
    static constexpr const char* kDefaultSSLPorts = "7574";

    explicit ManualLookupService(Application* application, std::chrono::milliseconds scanDelay = kDefaultScanDelay);
    ~ManualLookupService() override;

    void unbindEvents() override;
    // start and refresh scan the list; stop has nothing to stop.
    void start() override;
    void stop() override;
    void refresh() override;

    void handleAddManualHub(wxThreadEvent& event);
    void handleScanManualHubs(wxThreadEvent& event);
    void handleRemoveManualHub(wxThreadEvent& event);

    void scanManualHubs();
    void removeManualHub(const wxString& host, int port);
    // True when the port is listed in "/General/SSLPort" (read again each time).
    bool usesTLS(int port);

private:
    void announce(const wxString& host, int port, const wxString& text);

    bool handlersBound_ = false;
    std::set<wxString> skippedEntries_; // told in the log once each
};
