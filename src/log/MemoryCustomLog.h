#pragma once
// Log target that keeps the newest records in memory (up to a bound, oldest
// first; the oldest go as new ones come), and announces each with
// EVENT_LOG_ITEM for a viewer. "CLEAR LOG"
// (EVENT_CLEAR_LOG) drops them all and queues EVENT_LOG_CLEARED.
// Owned by the main thread, where wxWidgets calls DoLogRecord and the clear
// handler runs; records() may be called from any thread (the records' lock).

#include "log/LogItem.h"

#include "log/OneLineLog.h"
#include <deque>
#include <mutex>
#include <vector>
#include <wx/event.h>

#include <wx/log.h>

class MemoryCustomLog : public OneLineLog {
public:
    // The default bound: a long run's log must not grow without end.
    static constexpr std::size_t kDefaultMaxRecords = 10000;

    // Binds clear to EVENT_CLEAR_LOG on the application object (wxTheApp),
    // which must outlive this object. maxRecords of at least 1.
    explicit MemoryCustomLog(std::size_t maxRecords = kDefaultMaxRecords);
    ~MemoryCustomLog() override;
    MemoryCustomLog(const MemoryCustomLog&) = delete;
    MemoryCustomLog& operator=(const MemoryCustomLog&) = delete;

    // EVENT_CLEAR_LOG: drops every record and queues EVENT_LOG_CLEARED. Not passed on.
    void clear(wxThreadEvent& event);
    // A copy of the records kept so far.
    std::vector<LogItem> records() const;
    wxString targetInUse() const override { return wxString(); }

protected:
    void writeRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    wxEvtHandler* application_ = nullptr; // where clear is bound; not owned
    mutable std::mutex lock_;             // guards records_; held while the announcing event is queued
    const std::size_t maxRecords_;
    std::deque<LogItem> records_;
};
