#include "control/IPCServer.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/log.h>

#include "control/CommandDispatcher.h"
#include "control/IPCRequestLine.h"
#include "control/ListenFor.h"
#include "events/BindAckEvent.h"
#include "events/DeviceEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/IPCRequestPayload.h"
#include "events/ListReverseClientsAckPayload.h"
#include "events/PayloadAccess.h"
#include "events/SyncClass.h"

namespace {

// Codes without a case of their own get the bare FAILED, so a refused waiter has a non-empty text
// whatever the code; awaitWaiter takes an empty one as no refusal.
wxString bindRefusalText(std::int32_t result)
{
    switch (result) {
    case BindAckEvent::RESULT_ERROR:
        return "FAILED: Error";
    case BindAckEvent::RESULT_NOT_AUTHORIZED:
        return "FAILED: Unauthorized";
    case BindAckEvent::RESULT_IN_USE:
        return "FAILED: Already in use";
    default:
        return "FAILED";
    }
}

// Results that give the waiter no text: a bind is confirmed by the device's
// next state report, and the password cases are the application's to handle.
bool bindResultLeavesWaiter(std::int32_t result)
{
    return result == BindAckEvent::RESULT_BOUND || result == 5 || result == BindAckEvent::RESULT_PASSWORD_REQUIRED ||
           result == BindAckEvent::RESULT_WRONG_PASSWORD;
}

} // namespace

IPCServer::IPCServer(Application* application, bool serviceMode, std::chrono::milliseconds waiterTimeout)
    : application_(application), serviceMode_(serviceMode), waiterTimeout_(waiterTimeout)
{
    // The table is filled before the handlers are bound, so the first request event already finds
    // its command.
    CommandDispatcher::registerCommands(*this);
    bindThreadEvents();
}

IPCServer::~IPCServer()
{
    // Covers an object that was not stopped: the bindings hold a raw this and must not outlive it.
    unbindThreadEvents();
}

void IPCServer::bindThreadEvents()
{
    // Kept for unbindThreadEvents, which must take the handlers off the same object; null tells it
    // that nothing is bound.
    eventTarget_ = wxTheApp;
    if (eventTarget_ == nullptr) {
        wxLogWarning("IPC Server has no application object to bind its handlers on");
        return;
    }
    eventTarget_->Bind(wxEVT_THREAD, &IPCServer::handleDeviceStateForWaiters, this, EVENT_DEVICE_STATE);
    eventTarget_->Bind(wxEVT_THREAD, &IPCServer::handleBindAckForWaiters, this, EVENT_BIND_ACK);
    eventTarget_->Bind(wxEVT_THREAD, &IPCServer::handleIPCRequest, this, EVENT_IPC_REQUEST);
    eventTarget_->Bind(wxEVT_THREAD, &IPCServer::handleReverseClientsList, this, EVENT_REVERSE_CLIENTS_LIST);
}

void IPCServer::unbindThreadEvents()
{
    if (eventTarget_ == nullptr)
        return;
    eventTarget_->Unbind(wxEVT_THREAD, &IPCServer::handleDeviceStateForWaiters, this, EVENT_DEVICE_STATE);
    eventTarget_->Unbind(wxEVT_THREAD, &IPCServer::handleBindAckForWaiters, this, EVENT_BIND_ACK);
    eventTarget_->Unbind(wxEVT_THREAD, &IPCServer::handleIPCRequest, this, EVENT_IPC_REQUEST);
    eventTarget_->Unbind(wxEVT_THREAD, &IPCServer::handleReverseClientsList, this, EVENT_REVERSE_CLIENTS_LIST);
    eventTarget_ = nullptr;
}

void IPCServer::stop()
{
    unbindThreadEvents();
    {
        // Nothing handles a queued request any more, so its thread would
        // wait for ever: answer it here, with the empty text.
        std::lock_guard<std::mutex> lock(requestsLock_);
        // Set under requestsLock_, the lock under which processRequest tests it and lists itself:
        // a request is either in the list and answered here, or sees the flag and returns at once.
        stopFlag_ = true;
        for (const InFlight& request : inFlight_)
            request.sync->answer(wxString());
    }
    // wake() takes the waiter's mutex, which awaitWaiter holds from its test of stopFlag_ until it
    // sleeps, so the wake-up cannot fall between the two.
    std::lock_guard<std::mutex> lock(waitersLock_);
    for (ListenFor* waiter : waiters_)
        waiter->wake();
}

wxString IPCServer::timeoutText() const
{
    // Whole seconds, cut off: 3000 ms gives 3, 2500 ms gives 2.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waiterTimeout_).count();
    return wxString::Format("FAILED: API Timeout %d sec", static_cast<int>(seconds));
}

wxString IPCServer::processRequest(const wxString& request, bool privileged)
{
    SyncClass sync;
    {
        std::lock_guard<std::mutex> lock(requestsLock_);
        if (stopFlag_)
            return wxString();
        inFlight_.push_back({&sync, privileged});
    }

    IPCRequestPayload payload;
    payload.sync = &sync; // the SyncClass lives on this thread's stack until the answer is in
    // Clone gives the event its own string buffer, so the two threads do not share one.
    payload.request = request.Clone();
    wxThreadEvent* event = newThreadEvent(EVENT_IPC_REQUEST);
    event->SetPayload(payload);
    const bool answered = sync.postAndWait(event);
    {
        std::lock_guard<std::mutex> lock(requestsLock_);
        std::erase_if(inFlight_, [&sync](const InFlight& r) { return r.sync == &sync; });
    }
    if (!answered)
        return wxString();

    wxString answer = sync.takeResponse();
    if (ListenFor* waiter = sync.listener()) {
        answer = awaitWaiter(*waiter, answer);
        // Out of the list first, then deleted: the handlers walk the list under waitersLock_, so
        // after this call none of them can still hold the pointer.
        removeWaiter(waiter);
        delete waiter;
    }
    return answer;
}

wxString IPCServer::awaitWaiter(ListenFor& waiter, const wxString& preliminary)
{
    wxString answer = preliminary;
    std::unique_lock<std::mutex> lock(waiter.mutex);
    while (!waiter.answered) {
        if (stopFlag_) {
            // Nothing answers waiters after stop.
            answer = timeoutText();
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + waiterTimeout_;
        if (waiter.condition.wait_until(lock, deadline) == std::cv_status::timeout) {
            // wait_until holds the mutex again when it returns, so an answer that arrives just as
            // time runs out still counts and is read below.
            if (!waiter.answered)
                answer = timeoutText();
            break;
        }
    }
    if (waiter.answered) {
        // An answer without a refusal text means success, and the dispatcher's preliminary text
        // stands; a client list replaces it even when the list is empty.
        if (waiter.expectsList)
            answer = waiter.clientList.Clone();
        else if (!waiter.response.empty())
            answer = waiter.response.Clone();
    }
    return answer;
}

void IPCServer::removeWaiter(ListenFor* waiter)
{
    std::lock_guard<std::mutex> lock(waitersLock_);
    std::erase(waiters_, waiter);
}

ListenFor* IPCServer::addListener(std::uint32_t address, std::uint16_t connectionId, std::int32_t kind)
{
    ListenFor* waiter = ListenFor::forDevice(address, connectionId, kind);
    addWaiter(waiter);
    return waiter;
}

void IPCServer::addWaiter(ListenFor* waiter)
{
    std::lock_guard<std::mutex> lock(waitersLock_);
    waiters_.push_back(waiter);
}

void IPCServer::handleIPCRequest(wxThreadEvent& event)
{
    IPCRequestPayload payload;
    if (!readPayload(event, payload))
        return;

    // Only requests that a transport thread is waiting for are run; the
    // privilege was decided where the request came in.
    bool privileged = false;
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(requestsLock_);
        // The pointers are compared, not followed: an event whose request has already returned
        // would carry a dangling one.
        for (const InFlight& request : inFlight_) {
            if (request.sync == payload.sync) {
                privileged = request.privileged;
                waiting = true;
                break;
            }
        }
    }
    if (!waiting) {
        wxLogWarning("IPC request event without a waiting request, ignored");
        return;
    }

    // Dispatch runs without requestsLock_, so other transport threads can queue requests while a
    // command works; the SyncClass stays alive because its thread is still blocked.
    const IPCRequestLine line(payload.request);
    wxString answer = dispatch(line, *payload.sync, privileged);

    std::lock_guard<std::mutex> lock(requestsLock_);
    payload.sync->answer(std::move(answer));
}

wxString IPCServer::dispatch(const IPCRequestLine& line, SyncClass& sync, bool privileged)
{
    // Tested before the table lookup, so a refused command does not reach its handler.
    if (line.needsPrivilege() && !privileged) {
        // Pipes carry no identity, and a socket peer that is neither root nor
        // our own user may not change what this process runs or stores.
        wxLogMessage("IPC request %s refused: the caller is not privileged", line.word());
        return "ERROR: Permission denied";
    }
    const IPCCommandHandler* handler = commands_.find(line.word());
    if (handler == nullptr)
        return wxString::Format("ERROR: Unknown IPC request \"%s\"", line.received());
    IPCCommandContext context{*this, sync, line, privileged};
    return (*handler)(context);
}

void IPCServer::handleBindAckForWaiters(wxThreadEvent& event)
{
    event.Skip();
    BindAckEvent ack;
    if (!readPayload(event, ack) || bindResultLeavesWaiter(ack.result))
        return;
    const wxString refusal = bindRefusalText(ack.result);
    std::lock_guard<std::mutex> lock(waitersLock_);
    for (ListenFor* waiter : waiters_) {
        if (!waiter->expectsList && waiter->address == ack.address && waiter->connectionId == ack.connectionId) {
            // Only the oldest waiter for the device hears of the refusal.
            waiter->answer(&refusal, nullptr);
            break;
        }
    }
}

void IPCServer::refuseDeviceUse(std::uint32_t address, std::uint16_t connectionId, const wxString& text)
{
    std::lock_guard<std::mutex> lock(waitersLock_);
    for (ListenFor* waiter : waiters_)
        if (!waiter->expectsList && waiter->kind == ListenFor::KIND_IN_USE && waiter->address == address &&
            waiter->connectionId == connectionId)
            waiter->answer(&text, nullptr);
}

void IPCServer::handleDeviceStateForWaiters(wxThreadEvent& event)
{
    event.Skip();
    DeviceEvent device;
    if (!readPayload(event, device))
        return;
    const bool inUse = (device.state & DeviceEvent::STATE_IN_USE) != 0;
    std::lock_guard<std::mutex> lock(waitersLock_);
    for (ListenFor* waiter : waiters_) {
        if (waiter->expectsList || waiter->address != device.address || waiter->connectionId != device.connectionId)
            continue;
        // A device in use settles a KIND_IN_USE waiter when the binding connection is our own:
        // with boundConnectionUUID A and connectionUUID B another client has it, and the waiter
        // sleeps on. A device not in use settles KIND_FREE waiters. The null texts keep the
        // preliminary answer.
        const bool settled =
            inUse ? waiter->kind == ListenFor::KIND_IN_USE && device.connectionUUID == device.boundConnectionUUID
                  : waiter->kind == ListenFor::KIND_FREE;
        if (settled)
            waiter->answer(nullptr, nullptr);
    }
}

void IPCServer::handleReverseClientsList(wxThreadEvent& event)
{
    event.Skip();
    ListReverseClientsAckPayload list;
    if (!readPayload(event, list))
        return;
    std::lock_guard<std::mutex> lock(waitersLock_);
    // No break here: one list answers each waiter that asked for this serial.
    for (ListenFor* waiter : waiters_) {
        if (waiter->expectsList && waiter->key == list.serverSerial)
            waiter->answer(nullptr, &list.clients);
    }
}
