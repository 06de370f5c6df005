/*
 * Escapes each record's text once, before the target's writeRecord sees it.
 */
#include "log/OneLineLog.h"

#include "base/LogText.h"

void OneLineLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    writeRecord(level, escapeLogText(message), info);
}
