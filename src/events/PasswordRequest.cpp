#include "events/PasswordRequest.h"

#include <condition_variable>
#include <mutex>
#include <wx/log.h>
#include <wx/thread.h>

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/GetPasswordPayload.h"

bool PasswordRequest::ask(const wxString& prompt, wxString& password)
{
    if (wxThread::IsMain()) {
        wxLogError("A key password cannot be requested from the main thread");
        return false;
    }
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
    // The stack objects outlive the request: this thread does not return
    // before done is set, and done is tested before every wait.
    std::unique_lock<std::mutex> lock(mutex);
    if (!queuePayload(EVENT_GET_PASSWORD, request))
        return false;
    condition.wait(lock, [&done] { return done; });
    password = answer;
    return true;
}

void PasswordRequest::answer(const GetPasswordPayload& request, const wxString& password)
{
    if (!request.mutex || !request.condition || !request.done || !request.password) {
        wxLogWarning("Key password request without its wait record ignored");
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
