#pragma once
// Log target that writes one time-stamped line a record to a file, or to
// standard error while the file cannot be opened. A path that holds a link or
// anything but a plain regular file is refused (another user may have planted
// it): a message goes to standard error and the records to the system log.
// "CLEAR LOG" (EVENT_CLEAR_LOG) deletes the file and starts it afresh.
// Owned by the main thread: wxWidgets calls DoLogRecord there (records of other
// threads are buffered and replayed on the main thread), and the clear handler
// runs there. No method may be called from another thread.

#include "log/OneLineLog.h"
#include "log/PosixEventLog.h"

#include <memory>
#include <string>
#include <wx/event.h>
#include <wx/file.h>
#include <wx/log.h>
#include <wx/string.h>

class FileCustomLog : public OneLineLog {
public:
    // Opens (or creates, owner-only) the file at once and binds reopenLogFile
    // to EVENT_CLEAR_LOG on the application object (wxTheApp), which must
    // outlive this object.
    explicit FileCustomLog(const wxString& path);
    ~FileCustomLog() override;
    FileCustomLog(const FileCustomLog&) = delete;
    FileCustomLog& operator=(const FileCustomLog&) = delete;

    // Opens the file for appending (never through a link; a new file with
    // O_EXCL, owner-only) and writes the "Log Started" line; when it cannot be
    // opened, queues EVENT_DISPLAY_SINGLE_MESSAGE_BOX and keeps the closed file
    // object, so later lines go to standard error; when it is refused, later
    // records go to the system log.
    void openLogFile();
    // EVENT_CLEAR_LOG: closes and deletes the file, then opens it afresh. Not passed on.
    void reopenLogFile(wxThreadEvent& event);

    const wxString& path() const { return path_; }
    bool isOpen() const { return file_ && file_->IsOpened(); }
    // The path was refused; records go to the system log.
    bool refused() const { return systemLog_ != nullptr; }
    // The path while the file is open, the system log's name while the path
    // is refused, else empty (the records go to standard error).
    wxString targetInUse() const override;

    // "FATAL :", "ERROR :", "WARN  :" or "INFO  :".
    static const char* levelTag(wxLogLevel level);
    // The current local date and time, "YYYY-MM-DD HH:MM:SS".
    static wxString timeStamp();
    // One line without its line feed: time stamp, blank, tag, text (as UTF-8;
    // a text that cannot be converted becomes empty).
    static std::string formatLine(const wxString& stamp, wxLogLevel level, const wxString& message);
    // The line that tells why a log path is refused; empty when nothing
    // refusable is at the path. Also told by the service before it forks.
    static wxString refusalText(const wxString& path);

protected:
    void writeRecord(wxLogLevel level, const wxString& message, const wxLogRecordInfo& info) override;

private:
    void refuse(const wxString& why);
    void closeLogFile();
    // Appends bytes to the open file and flushes it; false on a failed write.
    bool writeToFile(const std::string& bytes);

    wxEvtHandler* application_ = nullptr; // where reopenLogFile is bound; not owned
    wxString path_;
    std::unique_ptr<wxFile> file_;
    std::unique_ptr<PosixEventLog> systemLog_; // while the path is refused
};
