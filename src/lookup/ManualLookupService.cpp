#include "lookup/ManualLookupService.h"

#include "base/HostAndPort.h"
#include "base/LogText.h"
#include "connection/TCPTransport.h"
#include "events/EventBus.h"
#include "events/HostPortPayload.h"
#include "events/PayloadAccess.h"
#include "events/ThreadDelayedEventPoster.h"
#include "host/Application.h"
#include "lookup/ManualHubList.h"

#include <thread>
#include <wx/log.h>

namespace {
constexpr const char* kManualHubsKey = "/Settings/ManualHubs";
} // namespace

ManualLookupService::ManualLookupService(Application* app, std::chrono::milliseconds scanDelay)
    : LookupService(app, "Manual", "Manually specify servers")
{
    if (eventTarget()) {
        eventTarget()->Bind(wxEVT_THREAD, &ManualLookupService::handleAddManualHub, this, EVENT_ADD_MANUAL_HUB);
        eventTarget()->Bind(wxEVT_THREAD, &ManualLookupService::handleScanManualHubs, this, EVENT_SCAN_MANUAL_HUBS);
        eventTarget()->Bind(wxEVT_THREAD, &ManualLookupService::handleRemoveManualHub, this, EVENT_REMOVE_MANUAL_HUB);
        handlersBound_ = true;
    }
    // The first scan, once the program has settled; it names no object, so
    // it may outlive the service.
    ThreadDelayedEventPoster::process().postAfter(
        scanDelay, std::unique_ptr<wxThreadEvent>(newThreadEvent(EVENT_SCAN_MANUAL_HUBS)));
}

ManualLookupService::~ManualLookupService() = default;

void ManualLookupService::unbindEvents()
{
    // The flag is set only where a target existed, so it stands for the null check too, and a
    // second call skips the unbinding.
    if (handlersBound_) {
        eventTarget()->Unbind(wxEVT_THREAD, &ManualLookupService::handleAddManualHub, this, EVENT_ADD_MANUAL_HUB);
        eventTarget()->Unbind(wxEVT_THREAD, &ManualLookupService::handleScanManualHubs, this, EVENT_SCAN_MANUAL_HUBS);
        eventTarget()->Unbind(wxEVT_THREAD, &ManualLookupService::handleRemoveManualHub, this, EVENT_REMOVE_MANUAL_HUB);
        handlersBound_ = false;
    }
    LookupService::unbindEvents();
}

void ManualLookupService::start()
{
    scanManualHubs();
}

void ManualLookupService::stop() {}

void ManualLookupService::refresh()
{
    scanManualHubs();
}

bool ManualLookupService::usesTLS(int port)
{
    return ManualHubList::isNumberInList(port, application->readString("/General/SSLPort", kDefaultSSLPorts));
}

void ManualLookupService::announce(const wxString& host, int port, const wxString& text)
{
    announceServer(new TCPTransport(-1, application, host, port, usesTLS(port)), text);
}

void ManualLookupService::scanManualHubs()
{
    const wxString list = application->readString(kManualHubsKey, wxString());
    for (const wxString& entry : ManualHubList::split(list)) {
        ManualHubList::Server server;
        if (!ManualHubList::parseServer(entry, server))
            continue;
        // Older versions stored such ports; cut to 16 bits they would
        // reach another service.
        if (!isTcpPort(server.port)) {
            if (skippedEntries_.insert(entry).second)
                wxLogMessage("Manual server %s skipped: its port is outside 1-65535", escapeLogText(entry));
            continue;
        }
        announce(server.host, server.port, entry);
    }
}

void ManualLookupService::handleScanManualHubs(wxThreadEvent&)
{
    start();
}

void ManualLookupService::handleAddManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload server;
    if (!readPayload(event, server))
        return;
    if (!isTcpPort(server.port)) {
        wxLogMessage("Manual server %s:%d not added: its port is outside 1-65535", escapeLogText(server.host),
                     server.port);
        return;
    }
    const wxString entry = ManualHubList::entryFor(server.host, server.port);
    wxString list = application->readString(kManualHubsKey, wxString());
    if (!ManualHubList::add(list, entry))
        return;
    application->writeString(kManualHubsKey, list);
    announce(server.host, server.port, entry);
}

void ManualLookupService::handleRemoveManualHub(wxThreadEvent& event)
{
    event.Skip();
    HostPortPayload server;
    if (!readPayload(event, server))
        return;
    removeManualHub(server.host, server.port);
}

void ManualLookupService::removeManualHub(const wxString& host, int port)
{
    wxString list = application->readString(kManualHubsKey, wxString());
    if (ManualHubList::remove(list, ManualHubList::entryFor(host, port)))
        application->writeString(kManualHubsKey, list);
}
