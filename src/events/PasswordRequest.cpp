#include "events/PasswordRequest.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <wx/log.h>
#include <wx/thread.h>

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/GetPasswordPayload.h"

namespace {

// The wait records of the requests whose askers still wait, named by the
// address of their done flag. answer touches a record only while it is
// listed here, and holds this lock meanwhile; an asker leaves only after
// taking its record out, so no answer can reach a record that is gone.
std::mutex& registryLock()
{
    static std::mutex lock;
    return lock;
}

std::set<const bool*>& waitingRecords()
{
    static std::set<const bool*> records;
    return records;
}

bool askAndWait(const wxString& prompt, wxString& password, const std::function<bool()>* abandoned,
                std::chrono::milliseconds step)
{
    if (wxThread::IsMain()) {
        wxLogError("A key password cannot be requested from the main thread");
        return false;
    }
    if (abandoned && (*abandoned)())
        return false;
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString answer;

    GetPasswordPayload request;
    request.prompt = prompt;
    request.mutex = &mutex;
    request.condition = &condition;
    request.done = &done;
    request.password = &answer;
    {
        std::lock_guard<std::mutex> registry(registryLock());
        waitingRecords().insert(&done);
    }
    auto withdraw = [&done] {
        std::lock_guard<std::mutex> registry(registryLock());
        waitingRecords().erase(&done);
    };

    // The stack objects outlive the request: this thread does not return
    // before done is set or the record is withdrawn, and done is tested
    // before every wait.
    std::unique_lock<std::mutex> lock(mutex);
    if (!queuePayload(EVENT_GET_PASSWORD, request)) {
        lock.unlock();
        withdraw();
        return false;
    }
    if (!abandoned) {
        condition.wait(lock, [&done] { return done; });
    } else {
        while (!done && !(*abandoned)())
            condition.wait_for(lock, step);
    }
    const bool answered = done;
    if (answered)
        password = answer;
    lock.unlock();
    // Waits for an answer that may be writing into the record right now.
    withdraw();
    return answered;
}

} // namespace

bool PasswordRequest::ask(const wxString& prompt, wxString& password)
{
    return askAndWait(prompt, password, nullptr, std::chrono::milliseconds(0));
}

bool PasswordRequest::ask(const wxString& prompt, wxString& password, const std::function<bool()>& abandoned,
                          std::chrono::milliseconds step)
{
    if (!abandoned)
        return askAndWait(prompt, password, nullptr, step);
    return askAndWait(prompt, password, &abandoned, step);
}

void PasswordRequest::answer(const GetPasswordPayload& request, const wxString& password)
{
    if (!request.mutex || !request.condition || !request.done || !request.password) {
        wxLogWarning("Key password request without its wait record ignored");
        return;
    }
    std::lock_guard<std::mutex> registry(registryLock());
    if (!waitingRecords().count(request.done)) {
        // Its asker gave up (or it never came from ask): nothing to answer.
        wxLogDebug("Key password request no longer waiting ignored");
        return;
    }
    std::lock_guard<std::mutex> lock(*request.mutex);
    *request.password = password.Clone();
    *request.done = true;
    // Notified under the lock: the asker's condition lives on its stack and is
    // gone as soon as it has seen done, so it must not be touched after
    // unlocking.
    request.condition->notify_one();
}
