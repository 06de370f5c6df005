#pragma once
// Service-mode process handling: the kernel-side access test, the fork into
// the background with its pid file, and the pid file's removal at the end.
// Main thread only, before other threads start (fork) or after they ended.

#include <string>

class Daemon {
public:
    // The four access tests of the virtual host controller's sysfs files, in order.
    static bool kernelSideAccessible();
    // Forks; the child sets a safe file-creation mask, starts a new session,
    // changes to "/", writes the pid file and puts its standard streams on the null device.
    // Returns true in the child that goes on; the parent exits with 0.
    // False when a step failed (its message has been written to standard error).
    static bool daemonize(const std::string& programName);
    static std::string pidFilePath(const std::string& programName);
    // Removes the pid file; a missing file is not an error.
    static void removePidFile(const std::string& programName);
};
