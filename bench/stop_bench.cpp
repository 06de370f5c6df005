// How long the real bcclient takes to end when told to, with nothing
// connected: SIGTERM, and an "EXIT" request over the control socket. Each run
// starts the program in a fresh sandbox, waits for its first control answer
// (start-up time), then sends the stop and times it until the process has
// ended (its pid descriptor turns readable). Prints one row per stop kind with
// every run's time, the worst, and whether the worst meets the target:
//   the process ends within 50 ms of the stop
//
//   stop_bench [--runs N]

#include "support/Sandbox.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kTargetMs = 50.0;

double millis(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Run {
    double startMs = -1; // start until the first control answer
    double stopMs = -1;  // stop sent until the process ended
};

// Waits until the process behind pidFd has ended; false after the time-out.
bool awaitExit(int pidFd, std::chrono::milliseconds timeout)
{
    pollfd p{pidFd, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

Run oneRun(bool bySignal)
{
    Run run;
    Sandbox sandbox;
    if (!sandbox.ok())
        return run;
    const Clock::time_point started = Clock::now();
    auto client = sandbox.startClient();
    if (!client)
        return run;
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, client->pid(), 0));
    const ControlClient control = sandbox.controlClient();
    bool answered = false;
    while (!answered && Clock::now() - started < std::chrono::seconds(10)) {
        answered = control.request("IS SERVICE", std::chrono::milliseconds(500)).closed;
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!answered || pidFd < 0) {
        client->signal(SIGKILL);
        client->wait(std::chrono::seconds(5));
        if (pidFd >= 0)
            ::close(pidFd);
        return run;
    }
    run.startMs = millis(Clock::now() - started);

    const Clock::time_point stop = Clock::now();
    if (bySignal)
        client->signal(SIGTERM);
    else
        control.request("EXIT", std::chrono::seconds(5));
    if (awaitExit(pidFd, std::chrono::seconds(10)))
        run.stopMs = millis(Clock::now() - stop);
    client->wait(std::chrono::seconds(5));
    ::close(pidFd);
    return run;
}

void printRow(const char* what, const std::vector<Run>& runs)
{
    double worst = 0;
    bool complete = true;
    std::string times, starts;
    for (const Run& r : runs) {
        char cell[32];
        std::snprintf(cell, sizeof cell, " %7.1f", r.stopMs);
        times += cell;
        std::snprintf(cell, sizeof cell, " %5.1f", r.startMs);
        starts += cell;
        complete = complete && r.stopMs >= 0;
        worst = std::max(worst, r.stopMs);
    }
    std::printf("%-8s stop ms:%s  worst %7.1f  %s   (start-up ms:%s)\n", what, times.c_str(), worst,
                complete && worst <= kTargetMs ? "meets <= 50 ms" : "MISSES <= 50 ms", starts.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    if (!Sandbox::available()) {
        std::printf("stop_bench: no sandbox here (needs root and unshare)\n");
        return 0;
    }
    std::vector<Run> bySignal, byExit;
    for (int i = 0; i < runs; ++i) {
        bySignal.push_back(oneRun(true));
        byExit.push_back(oneRun(false));
    }
    std::printf("Stop of bcclient with nothing connected, %d runs each\n", runs);
    printRow("SIGTERM", bySignal);
    printRow("EXIT", byExit);
    return 0;
}
