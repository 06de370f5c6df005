// Resident memory of the real bcclient when idle with many servers: in a
// sandbox, N fake server programs (default 10) with M devices each (default
// 20) are put on the client's manual list; once LIST shows every device the
// client is left alone for a moment and its VmRSS and VmHWM are read. Also
// prints the RSS with nothing connected, for comparison.
//
//   idle_rss_bench [--servers N] [--devices M] [--settle-ms T]

#include "support/ProcessStats.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> serverArguments(int index, int devices)
{
    const std::string n = std::to_string(index);
    std::vector<std::string> args = {"--server-name", "hub" + n, "--serial", "SER" + n, "--hostname", "hub" + n};
    for (int d = 1; d <= devices; ++d) {
        args.push_back("--device");
        args.push_back("1234:" + std::to_string(1000 + d) + ":" + std::to_string(d) + ":Device" + std::to_string(d) +
                       ":1");
    }
    return args;
}

} // namespace

int main(int argc, char** argv)
{
    int servers = 10, devices = 20, settleMs = 3000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--servers") == 0)
            servers = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--devices") == 0)
            devices = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--settle-ms") == 0)
            settleMs = std::atoi(argv[++i]);
    }
    if (!Sandbox::available()) {
        std::printf("idle_rss_bench: no sandbox here (needs root and unshare)\n");
        return 0;
    }
    Sandbox sandbox;
    auto client = sandbox.startClient();
    if (!client || !sandbox.waitForControl()) {
        std::printf("idle_rss_bench: the client did not start\n");
        return 1;
    }
    const pid_t pid = client->pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long emptyRss = ProcessStats::residentKiB(pid);

    std::vector<std::unique_ptr<SandboxedFakeServer>> programs;
    const ControlClient control = sandbox.controlClient();
    for (int s = 1; s <= servers; ++s) {
        programs.push_back(std::make_unique<SandboxedFakeServer>(sandbox, "fake_server" + std::to_string(s)));
        const int port = programs.back()->start(serverArguments(s, devices));
        if (port <= 0) {
            std::printf("idle_rss_bench: fake server %d did not start\n", s);
            return 1;
        }
        control.request("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port));
    }
    const std::size_t wanted = static_cast<std::size_t>(servers) * static_cast<std::size_t>(devices);
    std::size_t listed = 0;
    Sandbox::waitUntil(
        [&] {
            listed = countOf(control.request("LIST").answer, "--> ");
            return listed >= wanted;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long rss = ProcessStats::residentKiB(pid);
    const long peak = ProcessStats::statusNumber(pid, "VmHWM");
    const long threads = ProcessStats::statusNumber(pid, "Threads");
    std::printf("Idle bcclient: nothing connected VmRSS %ld KiB; %d servers x %d devices (%zu listed): VmRSS %ld KiB, "
                "VmHWM %ld KiB, %ld threads\n",
                emptyRss, servers, devices, listed, rss, peak, threads);
    programs.clear();
    client->signal(SIGTERM);
    client->wait(std::chrono::seconds(10));
    return 0;
}
