#include "log/FileCustomLog.h"

#include "base/LocalizedStrings.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/MessageBoxEvent.h"
#include "log/LogText.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/datetime.h>

namespace {

constexpr mode_t kLogFileMode = 0600;
constexpr int kMessageBoxOkError = 0x204;

// Opens the file for appending; a file that does not exist yet is created
// owner-only. The umask is left alone (other threads may create files at the
// same time): the mode of a file made here is set explicitly instead.
// Returns the descriptor, or -1 with the error number in error.
int openForAppend(const wxString& path, int& error)
{
    const wxCharBuffer name = path.fn_str();
    int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, kLogFileMode);
    if (fd < 0 && errno == EEXIST)
        fd = ::open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    else if (fd >= 0)
        ::fchmod(fd, kLogFileMode);
    if (fd < 0 && errno == ENOENT) {
        // Removed between the two opens, or a dangling link: create through it.
        fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
            ::fchmod(fd, kLogFileMode);
    }
    if (fd < 0)
        error = errno;
    return fd;
}

bool isRegularFile(const wxString& path)
{
    struct stat st {};
    return ::stat(path.fn_str(), &st) == 0 && S_ISREG(st.st_mode);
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
    int error = 0;
    const int fd = openForAppend(path_, error);
    if (fd >= 0) {
        file_->Attach(fd);
        writeToFile(formatLine(timeStamp(), wxLOG_Info, "Log Started") + '\n');
        return;
    }
    const wxString text = wxString::Format(getLocalizedString("LOGFILE_OPEN_ERROR_MSG"), path_,
                                           wxString::Format("%i", error));
    queuePayload(EVENT_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, kMessageBoxOkError));
}

void FileCustomLog::reopenLogFile(wxThreadEvent&)
{
    closeLogFile();
    // Only a regular file is deleted: a log path naming a device or a pipe
    // ("/dev/stderr" and the like) must never be removed by a clear request.
    if (isRegularFile(path_))
        ::unlink(path_.fn_str());
    openLogFile();
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo&)
{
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
