#pragma once
// Holds the log records of threads other than the main one until the main
// thread passes them on to the active target. wxWidgets' own buffer for such
// records grows without end while the main thread is busy; this one keeps
// the newest maxRecords and counts the others, which the main thread
// reports in one line. A thread logs into it while a ScopedThreadLog lives
// on it.
// Records are taken on any thread; they are passed on (wxLog::OnLog) on the
// main thread, through a call queued on the application object (wxTheApp);
// without one they wait, still bounded.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <wx/log.h>
#include <wx/string.h>

class ThreadLogBuffer : public wxLog {
public:
    static constexpr std::size_t kDefaultMaxRecords = 2000;

    // maxRecords of at least 1.
    explicit ThreadLogBuffer(std::size_t maxRecords = kDefaultMaxRecords);
    ThreadLogBuffer(const ThreadLogBuffer&) = delete;
    ThreadLogBuffer& operator=(const ThreadLogBuffer&) = delete;

    // The one the program's threads use. Called first on the main thread,
    // before the threads that log into it start.
    static ThreadLogBuffer& shared();

    // Records waiting for the main thread.
    std::size_t held() const;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    struct Record {
        wxLogLevel level;
        wxString message;
        wxLogRecordInfo info;
    };
    // Shared with the queued call, which may run after this object is gone.
    struct Held {
        std::mutex lock;
        std::deque<Record> records;
        unsigned long dropped = 0;
        bool passOnQueued = false;
    };
    static void passOn(Held& held);

    const std::size_t maxRecords_;
    const std::shared_ptr<Held> held_;
};

// Makes a ThreadLogBuffer the calling thread's log target until destruction.
// Not for the main thread, whose records wxWidgets never buffers.
class ScopedThreadLog {
public:
    explicit ScopedThreadLog(ThreadLogBuffer& buffer = ThreadLogBuffer::shared())
        : previous_(wxLog::SetThreadActiveTarget(&buffer))
    {
    }
    ~ScopedThreadLog() { wxLog::SetThreadActiveTarget(previous_); }
    ScopedThreadLog(const ScopedThreadLog&) = delete;
    ScopedThreadLog& operator=(const ScopedThreadLog&) = delete;

private:
    wxLog* previous_;
};
