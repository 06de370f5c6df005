#pragma once
// What /proc tells about another process, for whole-program tests: the CPU
// time it has used and its resident memory. Stateless; any thread.

#include <string>
#include <sys/types.h>

class ProcessStats {
public:
    // User plus system time in seconds; negative when the process is gone.
    static double cpuSeconds(pid_t pid);
    // Resident set size in KiB (VmRSS); negative when unknown.
    static long residentKiB(pid_t pid);
    // The number of a field of /proc/<pid>/status ("VmHWM", "Threads", ...);
    // negative when unknown.
    static long statusNumber(pid_t pid, const std::string& field);
    // The command name (comm), empty when the process is gone.
    static std::string commandName(pid_t pid);
};
