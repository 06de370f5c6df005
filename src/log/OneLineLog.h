#pragma once
// Base of the program's log targets. Every record reaches its target through
// here with its text escaped (escapeLogText), so outside text inside a record
// (a server's error text, a control request, a kernel event) can never start
// a line of its own or forge one. Targets implement writeRecord instead of
// wxLog's DoLogRecord.
// Same threading as wxLog: wxWidgets calls DoLogRecord on the main thread.

#include <wx/log.h>
#include <wx/string.h>

// The name of the system log as "-l" takes it and GET LOG PATH answers it.
inline constexpr const char* kSystemLogName = "OSEventLog";

class OneLineLog : public wxLog {
public:
    // Where records go now: a file's path, kSystemLogName, or empty when no
    // file is written (memory, or standard error while the file is closed).
    virtual wxString targetInUse() const = 0;

protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) final;
    // One record, its text already escaped.
    virtual void writeRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) = 0;
};
