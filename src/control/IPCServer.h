#pragma once
// The platform-neutral half of the control channel: the runner that passes a
// request to the main thread and blocks for the answer, the waiters
// for answers that come later from a server, and the main-thread handlers
// that dispatch requests and answer waiters.
// Created, stopped and deleted on the main thread, which runs the handlers;
// processRequest is called by the transport's threads (never the main thread).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <wx/event.h>
#include <wx/object.h>
#include <wx/string.h>

#include "base/WorkerThread.h"
#include "control/IPCCommandTable.h"

class Application;
class IPCRequestLine;
class ListenFor;
class SyncClass;

class IPCServer : public wxObject {
public:
    static constexpr std::chrono::milliseconds DEFAULT_WAITER_TIMEOUT{3000};

    // Binds the four handlers on the application object (wxTheApp), in this
    // order: EVENT_DEVICE_STATE, EVENT_BIND_ACK, EVENT_IPC_REQUEST,
    // EVENT_REVERSE_CLIENTS_LIST. waiterTimeout bounds each wait for a
    // waiter's answer, counted from the last wake-up.
    IPCServer(Application* application, bool serviceMode,
              std::chrono::milliseconds waiterTimeout = DEFAULT_WAITER_TIMEOUT);
    ~IPCServer() override;
    IPCServer(const IPCServer&) = delete;
    IPCServer& operator=(const IPCServer&) = delete;

    // Creates the transport and starts its threads.
    virtual bool start() = 0;
    // Unbinds the handlers, so that nothing is dispatched or answered any
    // more, and releases every request still waiting: one waiting for the
    // main thread gets the empty answer, one waiting on a waiter the time-out
    // text. The transport extends it to end and join its threads.
    virtual void stop();
    // The pipe thread's body.
    virtual void connectionThreadRoutine() = 0;

    // Runs one request: queues EVENT_IPC_REQUEST, waits without time-out for
    // the dispatcher's answer, then, when the dispatcher registered a waiter,
    // for the waiter (at most waiterTimeout from the last wake-up). privileged
    // says whether the peer may run the commands that need privilege. After
    // stop the answer is the empty text at once. Transport threads only.
    wxString processRequest(const wxString& request, bool privileged);

    // Main thread (command handlers): a new device waiter, appended to the
    // waiter list. The caller stores it in the request's SyncClass as its
    // listener; the request thread owns and destroys it.
    ListenFor* addListener(std::uint32_t address, std::uint16_t connectionId, std::int32_t kind);
    // Main thread: answers every unanswered use waiter of the device with
    // the text (a use that cannot go ahead at all, such as without a
    // running USB device bridge).
    void refuseDeviceUse(std::uint32_t address, std::uint16_t connectionId, const wxString& text);
    // Main thread: appends a waiter built by a command (the reverse-client
    // list); ownership as for addListener.
    void addWaiter(ListenFor* waiter);

    // Unbinds the four handlers in this order: EVENT_DEVICE_STATE,
    // EVENT_BIND_ACK, EVENT_IPC_REQUEST, EVENT_REVERSE_CLIENTS_LIST. A second
    // call does nothing.
    void unbindThreadEvents();

    // The command set; filled in on the main thread before requests arrive.
    IPCCommandTable& commands() { return commands_; }

    Application* application() const { return application_; }
    bool serviceMode() const { return serviceMode_; }

    // Main-thread handlers, bound on the application object.
    void handleIPCRequest(wxThreadEvent& event);
    void handleBindAckForWaiters(wxThreadEvent& event);
    void handleDeviceStateForWaiters(wxThreadEvent& event);
    void handleReverseClientsList(wxThreadEvent& event);

protected:
    bool stopping() const { return stopFlag_.load(); }

    std::atomic<bool> stopFlag_{false};
    WorkerThread pipeThread_;

private:
    // A friend peer in the test tree: only tests read the time-out text from outside.
    friend class IPCServerInternals;

    // The time-out text: "FAILED: API Timeout %d sec".
    wxString timeoutText() const;

    struct InFlight {
        SyncClass* sync;
        bool privileged;
    };

    void bindThreadEvents();
    wxString dispatch(const IPCRequestLine& line, SyncClass& sync, bool privileged);
    wxString awaitWaiter(ListenFor& waiter, const wxString& preliminary);
    void removeWaiter(ListenFor* waiter);

    Application* application_;
    const bool serviceMode_;
    const std::chrono::milliseconds waiterTimeout_;
    wxEvtHandler* eventTarget_ = nullptr; // where the handlers are bound
    IPCCommandTable commands_;

    // Requests queued to the main thread and not yet answered. The dispatcher
    // answers under this lock, so a request cannot return and destroy its
    // SyncClass while the answer is still being handed over.
    std::mutex requestsLock_;
    std::vector<InFlight> inFlight_;

    // Lock order: waitersLock_ before a waiter's own mutex.
    std::mutex waitersLock_;
    std::vector<ListenFor*> waiters_;
};
