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

    // The resident bound a test of memory holds a program to: under
    // AddressSanitizer its shadow memory and red zones about triple what the
    // program itself holds.
    static constexpr long residentBoundKiB(long plainKiB)
    {
#if defined(__SANITIZE_ADDRESS__)
        return 3 * plainKiB;
#else
        return plainKiB;
#endif
    }
    // Programs started after this keep little freed memory back under
    // AddressSanitizer (256 MB by default), so that their resident size is
    // their own use. Nothing in other builds.
    static void keepSmallQuarantine();
};
