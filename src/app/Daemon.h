#pragma once
// Service-mode process handling: the kernel-side access test, the fork into
// the background with its pid file, and the pid file's removal at the end.
// Main thread only, before other threads start (fork) or after they ended.

#include <cstddef>
#include <string>

class Daemon {
public:
    // Whether the virtual host controller's driver is there and its sysfs files
    // (one-controller layout) may be used, asked through the kernel interface.
    static bool kernelSideAccessible();
    // Forks; the child sets a known umask, calls setsid, chdir("/"), writes the
    // pid file and points stdin/stdout/stderr at /dev/null.
    // Returns true in the child that goes on. The parent waits for the
    // child's start-up and exits with its status (reportStartup), or with 1
    // when the child ends without one, so a service that cannot start is
    // seen to fail; it prints the reason the child gave on its standard
    // error first. False when a step failed (its message has been written
    // to standard error).
    static bool daemonize(const std::string& programName);
    // In the forked child: tells the waiting parent how start-up ended
    // (0: the service runs) and, when it failed, the one-line reason (UTF-8,
    // cut to kMaxReason bytes). Once; nothing when there was no fork.
    static void reportStartup(int status, const std::string& reason = std::string());
    static constexpr std::size_t kMaxReason = 2048;
    // True in the child after a successful daemonize.
    static bool daemonized();
    static std::string pidFilePath(const std::string& programName);
    // Removes the pid file; a missing file is not an error.
    static void removePidFile(const std::string& programName);
};
