#include "log/FileCustomLog.h"

#include "base/LocalizedStrings.h"
#include "base/LogText.h"
#include "base/NoFollowFile.h"
#include "base/Product.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "log/PosixEventLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/datetime.h>

namespace {

constexpr mode_t kLogFileMode = 0600;
constexpr int kMessageBoxOkError = 0x204;

bool isRegularFile(const wxString& path)
{
    struct stat st {};
    return ::lstat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode);
}

wxString refusalLine(const wxString& path, const wxString& why)
{
    return wxString::Format("The log file %s is not used (%s); logging to the system log", escapeLogText(path), why);
}

} // namespace

FileCustomLog::FileCustomLog(const wxString& path) : application_(wxTheApp), path_(path)
{
    openLogFile();
    if (application_)
        application_->Bind(wxEVT_THREAD, &FileCustomLog::reopenLogFile, this, EVENT_CLEAR_LOG);
}

FileCustomLog::~FileCustomLog()
{
    if (application_)
        application_->Unbind(wxEVT_THREAD, &FileCustomLog::reopenLogFile, this, EVENT_CLEAR_LOG);
    closeLogFile();
}

const char* FileCustomLog::levelTag(wxLogLevel level)
{
    switch (level) {
    case wxLOG_FatalError:
        return "FATAL :";
    case wxLOG_Error:
        return "ERROR :";
    case wxLOG_Warning:
        return "WARN  :";
    default:
        return "INFO  :";
    }
}

wxString FileCustomLog::timeStamp()
{
    return wxDateTime::Now().FormatISOCombined(' ');
}

std::string FileCustomLog::formatLine(const wxString& stamp, wxLogLevel level, const wxString& message)
{
    std::string line = logTextToUtf8(stamp);
    line += ' ';
    line += levelTag(level);
    line += logTextToUtf8(message);
    return line;
}

void FileCustomLog::openLogFile()
{
    file_ = std::make_unique<wxFile>();
    // The umask is left alone (other threads may create files at the same
    // time): the mode of a file made here is set explicitly instead.
    const NoFollowFile::Result opened = NoFollowFile::openForWriting(path_, O_APPEND, kLogFileMode);
    if (opened.outcome == NoFollowFile::Outcome::opened) {
        if (opened.created)
            ::fchmod(opened.fd, kLogFileMode);
        file_->Attach(opened.fd);
        systemLog_.reset();
        writeToFile(formatLine(timeStamp(), wxLOG_Info, "Log Started") + '\n');
        return;
    }
    if (opened.outcome == NoFollowFile::Outcome::refused) {
        refuse(opened.why);
        return;
    }
    systemLog_.reset();
    // The reason in words: an error number alone tells a user nothing.
    const wxString text =
        wxString::Format(getLocalizedString("LOGFILE_OPEN_ERROR_MSG"), path_, wxString(std::strerror(opened.error)));
    queuePayload(EVENT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, kMessageBoxOkError));
}

wxString FileCustomLog::refusalText(const wxString& path)
{
    const wxString why = NoFollowFile::describeRefusedForWriting(path);
    return why.empty() ? wxString() : refusalLine(path, why);
}

wxString FileCustomLog::targetInUse() const
{
    if (refused())
        return kSystemLogName;
    return isOpen() ? path_ : wxString();
}

void FileCustomLog::refuse(const wxString& why)
{
    // Another user may have planted what is at the path: it is not written
    // to, and the records go to the system log instead.
    const wxString text = refusalLine(path_, why);
    tellOnStandardError(text);
    if (!systemLog_) {
        openlog(kProductName, LOG_CONS, 0);
        systemLog_ = std::make_unique<PosixEventLog>();
    }
    systemLog_->LogRecord(wxLOG_Error, text, wxLogRecordInfo());
}

void FileCustomLog::reopenLogFile(wxThreadEvent&)
{
    closeLogFile();
    // Only a regular file is deleted: a link, a device or a pipe at the log
    // path is not ours to remove.
    if (isRegularFile(path_))
        ::unlink(path_.fn_str());
    openLogFile();
}

void FileCustomLog::writeRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info)
{
    if (systemLog_) {
        systemLog_->LogRecord(level, message, info);
        return;
    }
    // The time of writing, not the record's own time stamp.
    const std::string line = formatLine(timeStamp(), level, message);
    if (!isOpen()) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        return;
    }
    writeToFile(line + '\n');
}

void FileCustomLog::closeLogFile()
{
    if (file_ && file_->IsOpened())
        ::close(file_->Detach());
    file_.reset();
}

// The descriptor is written directly: wxFile's own Write and Flush report
// failures through wxLog, which would come straight back here.
bool FileCustomLog::writeToFile(const std::string& bytes)
{
    const int fd = file_->fd();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    ::fsync(fd);
    return true;
}
