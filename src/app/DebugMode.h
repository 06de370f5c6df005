#pragma once
// Debug mode and the custom-command dispatcher. Debug mode turns on the
// kernel's USB snooping into syslog, fenced by two tagged marker lines; when it
// ends, the lines between the markers are copied to the debug log file and the
// user is told its path. "DRIVER,<command>" goes to the bridge,
// "USER,<command>" to our own user commands ("traceMsgs=on/off").
// Main thread only: every handler runs there, and the copy (a short sleep,
// "sync" and sed) blocks it while it runs.

#include <chrono>
#include <functional>
#include <wx/event.h>
#include <wx/string.h>

class LocalApplication;

class DebugMode {
public:
    struct Options {
        // The number of connections the connection manager holds; empty:
        // asked of the application's connection manager (0 without one).
        std::function<int()> connectionCount;
        std::chrono::milliseconds settleTime{1000}; // for the bridge's end marker to reach the log
        wxString systemLogPath = "/var/log/syslog";
        wxString debugLogPath = "/tmp/brindlecove_driver.log";
    };

    explicit DebugMode(LocalApplication& app);
    DebugMode(LocalApplication& app, Options options);

    // EVENT_TOGGLE_DEBUG_MODE: needs exactly one connection.
    void handleToggleDebugMode(wxThreadEvent& event);
    // EVENT_DEBUG_MODE_FINISHED: copies the last run's stretch of the system log.
    void handleDebugModeFinished(wxThreadEvent& event);
    // EVENT_CUSTOM_COMMAND, StringPayload; calls Skip.
    void handleCustomCommand(wxThreadEvent& event);
    // EVENT_USER_COMMAND, text in the event's string.
    void handleUserCommand(wxThreadEvent& event);

    bool isOn() const { return on_; }
    const wxString& sessionTag() const { return sessionTag_; }
    // The run whose stretch the finished handler copies (one begun earlier).
    void setSessionTag(const wxString& tag) { sessionTag_ = tag; }

    // The tag of a run started at the given UTC time in microseconds.
    static wxString tagFor(long long utcMicroseconds);
    // The sed command that prints the stretch of the tag's run.
    static wxString copyCommand(const wxString& tag, const wxString& systemLogPath);

    // Opens the file for writing without ever following what is at the
    // path: a file or a planted link there is removed and the file made
    // anew, exclusively and owner-only. -1, with errno set, on failure.
    static int openFreshFile(const wxString& path);

    // Binds (unbinds) this part's handlers on the application object.
    void bindHandlers(wxEvtHandler& on);
    void unbindHandlers(wxEvtHandler& on);

private:
    int connectionCount();
    // Runs command through the shell and writes what it prints to fd;
    // false, with errno set, when the shell could not be started.
    static bool runInto(const wxString& command, int fd);

    LocalApplication& app_;
    Options options_;
    bool on_ = false;     // flipped only by the toggle
    wxString sessionTag_; // the tag of the last run switched on
};
