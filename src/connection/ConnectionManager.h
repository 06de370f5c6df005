#pragma once
// Owns every server connection and every lookup service. Created and deleted
// on the main thread; its handlers run there. The stop runs on its own
// thread, which only queues events.

#include <atomic>
#include <thread>
#include <wx/event.h>

class Application;
class ClientDriver;

class ConnectionManager : public wxEvtHandler {
public:
    // driverPlace is where the application keeps its bridge pointer, so the
    // manager sees a bridge created later.
    ConnectionManager(Application* app, ClientDriver** driverPlace);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Number of live connections, read under the map lock.
    int connectionCount();

    void handleStopRequest(wxThreadEvent& event);
    void handleStopped(wxThreadEvent& event);

private:
    void stopThreadRoutine();
    void unbindEvents();

    Application* app_;
    ClientDriver** driverPlace_;
    std::atomic<bool> stopFlag_{false};
    std::thread stopThread_;
    bool bound_ = false;
};
