#pragma once
// A way of finding servers. Each service is created, driven and deleted on the
// main thread by the connection manager: EVENT_LOOKUP_STATE_CONTROL starts,
// stops or refreshes it by name, and every server it finds is announced with
// EVENT_SERVER_FOUND and a ready-made transport. announceServer may be called
// from any thread (the services' worker threads call it); everything else is
// main-thread only. The owner calls unbindEvents, then stop, before deleting.

#include <atomic>
#include <memory>
#include <mutex>
#include <wx/event.h>
#include <wx/string.h>

#include "base/WorkerThread.h"

class Application;
class EventBudget;
class Transport;

class LookupService : public wxEvtHandler {
public:
    LookupService(Application* application, const wxString& name, const wxString& description);
    ~LookupService() override;
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    // Unbinds every thread-event handler the service bound; a derived class
    // that binds more unbinds those and then calls this one.
    virtual void unbindEvents();
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void refresh() = 0;

    const wxString& getName() const { return name; }
    const wxString& getDescription() const { return description; }
    Application* getApplication() const { return application; }

    // State 0 starts, 1 stops, 2 refreshes this service when the event names
    // it or no service; always passed on to the other services.
    void handleLookupStateControl(wxThreadEvent& event);

    // Queues EVENT_SERVER_FOUND; its handler then owns the transport, which is
    // deleted here only if queueing fails. Answers from the network can come faster than the main
    // thread takes them: while kMaxUnhandledAnnouncements of this service
    // wait, a further one is dropped (logged once). Any thread.
    static constexpr std::size_t kMaxUnhandledAnnouncements = 64;
    void announceServer(Transport* transport, const wxString& text);

protected:
    // The object handlers are bound on (the application object), or null.
    wxEvtHandler* eventTarget() const { return boundOn_; }

    wxString name;
    Application* application; // not owned
    wxString description;
    int stopped = 1;     // 1 while not running; guarded by lock
    std::mutex lock;     // around stopped and worker during start and stop
    WorkerThread worker; // the service's worker thread, when started
    std::atomic<bool> stopRequested{false};

private:
    std::shared_ptr<EventBudget> announcements_;
    wxEvtHandler* boundOn_ = nullptr;
    bool controlBound_ = false;
};
