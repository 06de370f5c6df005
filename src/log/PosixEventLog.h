#pragma once
// Log target that hands every record's text to the system log (syslog, at
// LOG_ALERT whatever the level) or, on Android, prints it to standard output
// with a time stamp. It binds nothing, so "CLEAR LOG" changes nothing here.
// The creator opens the system log (openlog) first; destruction closes it.
// Owned by the main thread, where wxWidgets calls DoLogRecord (records of other
// threads are replayed there). No method may be called from another thread.

#include "base/Globals.h"
#include "log/OneLineLog.h"

#include <string>
#include <wx/log.h>

class PosixEventLog : public OneLineLog {
public:
    // android: print to standard output instead of the system log; by default
    // the platform flag found at start-up.
    explicit PosixEventLog(bool android = isAndroid != 0);
    ~PosixEventLog() override;
    PosixEventLog(const PosixEventLog&) = delete;
    PosixEventLog& operator=(const PosixEventLog&) = delete;

    // The Android form of a line without its line feed: "%c" local time, ": ", text.
    static std::string androidLine(const char* text);
    wxString targetInUse() const override { return kSystemLogName; }

protected:
    void writeRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    bool android_;
};
