#include "app/Daemon.h"

#include "driver/LinuxVhciKernel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool Daemon::kernelSideAccessible()
{
    LinuxVhciKernel kernel;
    return kernel.driverPresent() && kernel.controllerAccessible(VhciLayout::Single);
}

// Only the last path component counts: "/usr/sbin/tool" gives "/var/run/tool.pid". daemonize and
// removePidFile both derive the path here, so they must be given the same program name.
std::string Daemon::pidFilePath(const std::string& programName)
{
    std::string base = programName;
    std::size_t slash = base.rfind('/');
    if (slash != std::string::npos)
        base = base.substr(slash + 1);
    std::string path = "/var/run/" + base + ".pid";
    if (path.size() > 254)
        path.resize(254);
    return path;
}

namespace {

// The child's end of the start-up pipe; -1 once reported or without a fork.
int gStartupPipe = -1;
bool gDaemonized = false;

// Retries a read or write that a signal cut short.
template <class Io> ssize_t uninterrupted(Io io)
{
    ssize_t n;
    do {
        n = io();
    } while (n < 0 && errno == EINTR);
    return n;
}

// The parent's part: the child's status byte, or 1 when it ended without
// one. A reason that follows the byte goes to the caller's standard error:
// the service's own output goes nowhere, and its log may not be seen.
[[noreturn]] void exitWithChildStartup(int readEnd)
{
    unsigned char status = 1;
    const ssize_t n = uninterrupted([&] { return ::read(readEnd, &status, 1); });
    std::string reason;
    char chunk[512];
    // Only a start that failed sends a reason after its byte.
    while (n == 1 && status != 0 && reason.size() < Daemon::kMaxReason) {
        const ssize_t got = uninterrupted([&] { return ::read(readEnd, chunk, sizeof chunk); });
        if (got <= 0)
            break;
        reason.append(chunk, static_cast<std::size_t>(got));
    }
    reason.resize(std::min(reason.size(), Daemon::kMaxReason));
    if (!reason.empty())
        std::fprintf(stderr, "%s\n", reason.c_str());
    _exit(n == 1 ? status : 1);
}

} // namespace

bool Daemon::daemonize(const std::string& programName)
{
    int startup[2];
    // O_CLOEXEC keeps programs started later from inheriting the write end, which would hide the
    // child's death from the parent.
    if (::pipe2(startup, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "Failed to create daemon (pid), %s\n", std::strerror(errno));
        ::close(startup[0]);
        ::close(startup[1]);
        return false;
    }
    // The parent must give up its own write end before reading, or it would never see end of file
    // when the child dies.
    if (pid > 0) {
        ::close(startup[1]);
        exitWithChildStartup(startup[0]);
    }
    ::close(startup[0]);
    gStartupPipe = startup[1];

    // A service starts from a known file-creation mask, but never from an
    // empty one: files created later (settings, logs, hooks' output) must not
    // become writable by everyone. Files with modes of their own (the control
    // channel's pipes and socket directory) set them explicitly.
    ::umask(022);
    if (::setsid() < 0) {
        std::fprintf(stderr, "Failed to continue daemon execute, %s\n", std::strerror(errno));
        return false;
    }
    if (::chdir("/") != 0) {
        std::fprintf(stderr, "Failed to set working path in daemon, %s\n", std::strerror(errno));
        return false;
    }
    // The pid file is optional: without /var/run, or when writing fails, the service goes on.
    struct stat st;
    if (::stat("/var/run", &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string path = pidFilePath(programName);
        // O_TRUNC clears a longer old pid, and O_NOFOLLOW makes the open fail if the path is a
        // symbolic link.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            int e = errno;
            std::fprintf(stderr, "Error %d creating daemon pid file, %s", e, std::strerror(e));
        } else {
            ::fchmod(fd, 0644);
            char text[32];
            int len = std::snprintf(text, sizeof text, "%d", static_cast<int>(::getpid()));
            ssize_t written = ::write(fd, text, static_cast<std::size_t>(len));
            if (written < len) {
                int e = errno;
                std::fprintf(stderr, "Error %d writing daemon pid file, %s", e, std::strerror(e));
            }
            ::close(fd);
        }
    }
    gDaemonized = true;
    // Buffered text must leave before descriptors 1 and 2 are redirected, or it would end up in
    // /dev/null.
    std::fflush(stdout);
    std::fflush(stderr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // If a standard descriptor was closed, open may have returned 0, 1 or 2, which must then
        // stay open.
        if (null > 2)
            ::close(null);
    }
    return true;
}

void Daemon::reportStartup(int status, const std::string& reason)
{
    if (gStartupPipe < 0)
        return;
    std::string message(1, static_cast<char>(static_cast<unsigned char>(status)));
    if (status != 0)
        message += reason.substr(0, kMaxReason);
    // Far below the pipe's capacity: one write, and the parent reads to the end.
    uninterrupted([&] { return ::write(gStartupPipe, message.data(), message.size()); });
    ::close(gStartupPipe);
    gStartupPipe = -1;
}

bool Daemon::daemonized()
{
    return gDaemonized;
}

void Daemon::removePidFile(const std::string& programName)
{
    std::string path = pidFilePath(programName);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        int e = errno;
        std::fprintf(stderr, "Error %d,  unlinking daemon pid file, %s", e, std::strerror(e));
    }
}
