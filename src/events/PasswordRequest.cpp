#include "events/PasswordRequest.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <wx/log.h>
#include <wx/thread.h>

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/GetPasswordPayload.h"

namespace {

// The objects a posted request points to.
struct WaitRecord {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    wxString answer;
};

// Records whose askers gave up before an answer came. The request may still
// be in the queue and be answered later through its pointers, so such a
// record is kept until the process ends. Only an abandoned request (a
// listener stopped while it waited for a key password) lands here.
std::mutex& abandonedLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::unique_ptr<WaitRecord>>& abandonedRecords()
{
    static std::vector<std::unique_ptr<WaitRecord>> records;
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
    auto record = std::make_unique<WaitRecord>();

    GetPasswordPayload request;
    request.prompt = prompt;
    request.mutex = &record->mutex;
    request.condition = &record->condition;
    request.done = &record->done;
    request.password = &record->answer;
    // The record outlives the request: this thread does not release it
    // before done is set (and an abandoned one is never released), and done
    // is tested before every wait.
    std::unique_lock<std::mutex> lock(record->mutex);
    if (!queuePayload(EVENT_GET_PASSWORD, request))
        return false;
    if (!abandoned) {
        record->condition.wait(lock, [&record] { return record->done; });
    } else {
        while (!record->done && !(*abandoned)())
            record->condition.wait_for(lock, step);
    }
    const bool answered = record->done;
    if (answered)
        password = record->answer;
    lock.unlock();
    if (!answered) {
        std::lock_guard<std::mutex> keep(abandonedLock());
        abandonedRecords().push_back(std::move(record));
    }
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
    std::lock_guard<std::mutex> lock(*request.mutex);
    *request.password = password.Clone();
    *request.done = true;
    // Notified under the lock: the asker releases its record as soon as it
    // has seen done, so the record must not be touched after unlocking.
    request.condition->notify_one();
}
