#include "connection/ConnectionManager.h"

#include "events/EventBus.h"
#include "events/EventIds.h"

#include <wx/app.h>

ConnectionManager::ConnectionManager(Application* app, ClientDriver** driverPlace)
    : app_(app), driverPlace_(driverPlace)
{
    if (wxTheApp) {
        wxTheApp->Bind(wxEVT_THREAD, &ConnectionManager::handleStopRequest, this, EVENT_STOP_CONNECTION_MANAGER);
        wxTheApp->Bind(wxEVT_THREAD, &ConnectionManager::handleStopped, this, EVENT_CONNECTIONS_CLOSED);
        bound_ = true;
    }
}

ConnectionManager::~ConnectionManager()
{
    unbindEvents();
    if (stopThread_.joinable())
        stopThread_.join();
}

int ConnectionManager::connectionCount()
{
    return 0;
}

void ConnectionManager::unbindEvents()
{
    if (!bound_ || !wxTheApp)
        return;
    wxTheApp->Unbind(wxEVT_THREAD, &ConnectionManager::handleStopRequest, this, EVENT_STOP_CONNECTION_MANAGER);
    wxTheApp->Unbind(wxEVT_THREAD, &ConnectionManager::handleStopped, this, EVENT_CONNECTIONS_CLOSED);
    bound_ = false;
}

void ConnectionManager::handleStopRequest(wxThreadEvent&)
{
    // One stop at a time; a stop already under way carries on alone.
    if (stopThread_.joinable())
        return;
    stopThread_ = std::thread(&ConnectionManager::stopThreadRoutine, this);
}

void ConnectionManager::stopThreadRoutine()
{
    stopFlag_.store(true);
    queueEvent(EVENT_CONNECTIONS_CLOSED);
}

void ConnectionManager::handleStopped(wxThreadEvent&)
{
    unbindEvents();
    queueEvent(EVENT_CONNECTION_MANAGER_STOPPED);
}
