/*
 * Writes already escaped text to one of two sinks, chosen once at construction; the record's level
 * and info are ignored.
 */
#include "log/PosixEventLog.h"

#include "base/LogText.h"

#include <cstdio>
#include <ctime>
#include <syslog.h>

PosixEventLog::PosixEventLog(bool android) : android_(android) {}

PosixEventLog::~PosixEventLog()
{
    closelog();
}

std::string PosixEventLog::androidLine(const char* text)
{
    char stamp[1000] = {};
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    // On failure the buffer's content is unspecified, so it is emptied and the line starts with ":
    // ".
    if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%c", &local) == 0)
        stamp[0] = '\0';
    return std::string(stamp) + ": " + text;
}

void PosixEventLog::writeRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&)
{
    const std::string text = logTextToUtf8(message);
    if (android_) {
        std::printf("%s\n", androidLine(text.c_str()).c_str());
        return;
    }
    // The fixed "%s" keeps percent signs in the text from being read as formats.
    syslog(LOG_ALERT, "%s", text.c_str());
}
