#pragma once
// Small helpers for the log target tests: a private temporary directory,
// capture of a standard stream, whole-file reads, the local time texts a line
// may carry, a time zone and an active log target for one test. Main thread only.

#include <cstdio>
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

} // namespace logtest
