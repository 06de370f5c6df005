/*
 * Stores each record and queues a copy of it for viewers in one locked step; clearing takes the
 * same lock. Viewers are therefore told of additions and clearings in the order in which they
 * happened to the store.
 */
#include "log/MemoryCustomLog.h"

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LogItemEvent.h"

#include <algorithm>
#include <wx/app.h>

// A bound of 0 becomes 1, so writeRecord never pops from an empty deque.
MemoryCustomLog::MemoryCustomLog(std::size_t maxRecords)
    : application_(wxTheApp), maxRecords_(std::max<std::size_t>(maxRecords, 1))
{
    if (application_)
        application_->Bind(wxEVT_THREAD, &MemoryCustomLog::clear, this, EVENT_CLEAR_LOG);
}

MemoryCustomLog::~MemoryCustomLog()
{
    if (application_)
        application_->Unbind(wxEVT_THREAD, &MemoryCustomLog::clear, this, EVENT_CLEAR_LOG);
}

void MemoryCustomLog::writeRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    LogItemEvent item;
    item.level = static_cast<std::uint32_t>(level);
    item.message = message;
    item.info = info;
    // Queuing never waits for the main thread, so holding the lock across it is safe.
    std::lock_guard<std::mutex> guard(lock_);
    // Makes room first: with a bound of 3, a, b, c followed by d leaves b, c, d.
    if (records_.size() >= maxRecords_)
        records_.pop_front();
    records_.emplace_back(item.level, message, info);
    queuePayload(EVENT_LOG_ITEM, item);
}

void MemoryCustomLog::clear(wxThreadEvent&)
{
    std::lock_guard<std::mutex> guard(lock_);
    records_.clear();
    queueEvent(EVENT_LOG_CLEARED);
}

std::vector<LogItem> MemoryCustomLog::records() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return {records_.begin(), records_.end()};
}
