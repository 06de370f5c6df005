#pragma once
// Small helpers for the log target tests: a private temporary directory,
// capture of a standard stream, whole-file reads, the local time texts a line
// may carry, a time zone, an active log target for one test and a stand-in
// for the system log. Main thread only.

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>
#include <wx/log.h>

namespace logtest {

// A fresh directory under the system's temp directory, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Redirects one standard stream (stdout or stderr) into a file until text()
// or destruction; text() restores the stream and returns what was written.
class CapturedStream {
public:
    explicit CapturedStream(std::FILE* stream);
    ~CapturedStream();
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    std::string text();

private:
    void restore();
    std::FILE* stream_;
    int savedFd_ = -1;
    std::string capturePath_;
    bool restored_ = false;
};

std::string readFile(const std::string& path);
std::vector<std::string> splitLines(const std::string& text);

// Every local time text (strftime format, by default "YYYY-MM-DD HH:MM:SS")
// from the first to the second moment (seconds since the epoch), both included.
std::set<std::string> localStampsBetween(long first, long last, const char* format = "%Y-%m-%d %H:%M:%S");
long nowSeconds();

// Sets the local time zone (TZ) until destruction.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool hadZone_ = false;
    std::string oldZone_;
};

// Makes a log target the active one until destruction, then restores the previous.
class ScopedActiveTarget {
public:
    explicit ScopedActiveTarget(wxLog* target) : previous_(wxLog::SetActiveTarget(target)) {}
    ~ScopedActiveTarget() { wxLog::SetActiveTarget(previous_); }
    ScopedActiveTarget(const ScopedActiveTarget&) = delete;
    ScopedActiveTarget& operator=(const ScopedActiveTarget&) = delete;

private:
    wxLog* previous_;
};

// No syslog daemon runs on these machines, so a test plays one: a forked
// child enters a private mount namespace, mounts a fresh tmpfs over /dev there
// and binds the datagram socket /dev/log on it, which is where the C
// library's syslog sends. The child runs body (the real target's openlog,
// syslog and closelog unchanged) and hands every datagram it received back to
// the parent. Needs root: failure says why otherwise. body runs in the child,
// so it cannot report test results itself.
struct SyslogCapture {
    std::string failure; // empty when the private /dev/log could be set up
    std::vector<std::string> datagrams;
};
SyslogCapture captureSyslog(const std::function<void()>& body);

struct SyslogLine {
    int priority = -1;
    std::string afterHeader; // "<ident>: <text>"
};
// "<PRI>Mmm dd hh:mm:ss ident: text" as the C library sends it.
SyslogLine parse(const std::string& datagram);

} // namespace logtest
