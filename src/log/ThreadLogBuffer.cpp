#include "log/ThreadLogBuffer.h"

#include "base/WorkerThread.h"

#include <algorithm>
#include <utility>

#include <wx/app.h>

ThreadLogBuffer::ThreadLogBuffer(std::size_t maxRecords)
    : maxRecords_(std::max<std::size_t>(maxRecords, 1)), held_(std::make_shared<Held>())
{
}

ThreadLogBuffer& ThreadLogBuffer::shared()
{
    static ThreadLogBuffer buffer;
    // wxWidgets sets up its table of per-thread records when a thread other
    // than the main one first asks for its own, and threads racing to that
    // are not ordered: one thread does it here, before the others start.
    static const bool threadRecordsReady = [] {
        // Refused, the threads that would race are refused too.
        WorkerThread first;
        if (first.start([] { static_cast<void>(wxLog::IsEnabled()); }))
            first.join();
        return true;
    }();
    static_cast<void>(threadRecordsReady);
    return buffer;
}

std::size_t ThreadLogBuffer::held() const
{
    std::lock_guard<std::mutex> guard(held_->lock);
    return held_->records.size();
}

void ThreadLogBuffer::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    bool queue = false;
    {
        std::lock_guard<std::mutex> guard(held_->lock);
        if (held_->records.size() >= maxRecords_) {
            // The newest tell most about what goes on now.
            held_->records.pop_front();
            ++held_->dropped;
        }
        held_->records.push_back({level, message.Clone(), info});
        queue = !held_->passOnQueued && wxTheApp != nullptr;
        if (queue)
            held_->passOnQueued = true;
    }
    if (queue) {
        std::shared_ptr<Held> held = held_;
        wxTheApp->CallAfter([held] { passOn(*held); });
    }
}

void ThreadLogBuffer::passOn(Held& held)
{
    std::deque<Record> records;
    unsigned long dropped = 0;
    {
        std::lock_guard<std::mutex> guard(held.lock);
        records.swap(held.records);
        std::swap(dropped, held.dropped);
        held.passOnQueued = false;
    }
    if (dropped > 0)
        wxLog::OnLog(
            wxLOG_Warning,
            wxString::Format("%lu log records of other threads were dropped while the main thread was busy", dropped),
            wxLogRecordInfo(__FILE__, __LINE__, __func__, nullptr));
    for (const Record& record : records)
        wxLog::OnLog(record.level, record.message, record.info);
}
