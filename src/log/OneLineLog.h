#pragma once
// Base of the program's log targets. Every record reaches its target through
// here with its text escaped (escapeLogText), so outside text inside a record
// (a server's error text, a control request, a kernel event) can never start
// a line of its own or forge one. Targets implement writeRecord instead of
// wxLog's DoLogRecord.
// Same threading as wxLog: wxWidgets calls DoLogRecord on the main thread.

#include <wx/log.h>
#include <wx/string.h>

class OneLineLog : public wxLog {
protected:
    void DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) final;
    // One record, its text already escaped.
    virtual void writeRecord(wxLogLevel level, const wxString& text, const wxLogRecordInfo& info) = 0;
};
