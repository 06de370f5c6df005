#include "support/ProcessStats.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

double ProcessStats::cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The command name may hold spaces; the fields after it are counted from its ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    // Skips the ')' and the blank after it, so the first word read is the state, field 3.
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) // state .. cmajflt: fields 3 to 13
        fields >> skip;
    unsigned long long user = 0, system = 0;
    if (!(fields >> user >> system))
        return -1;
    // Both counts are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give
    // 3.0.
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long ProcessStats::residentKiB(pid_t pid)
{
    return statusNumber(pid, "VmRSS");
}

long ProcessStats::statusNumber(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(in, line);) {
        // The colon in the prefix rules out longer field names; stol skips the blanks and stops at
        // the unit, so "VmRSS:   1234 kB" gives 1234.
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

std::string ProcessStats::commandName(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

void ProcessStats::keepSmallQuarantine()
{
#if defined(__SANITIZE_ADDRESS__)
    const char* given = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", ((given ? std::string(given) + ":" : "") + "quarantine_size_mb=4").c_str(), 1);
#endif
}
