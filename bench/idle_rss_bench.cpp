// Resident memory of the real bcclient when idle with many servers: in a
// sandbox, N fake server programs (default 10) with M devices each (default
// 20) are put on the client's manual list; once LIST shows every device the
// client is left alone for a moment and its VmRSS and VmHWM are read. Also
// prints the RSS with nothing connected, for comparison.
//
//   idle_rss_bench [--servers N] [--devices M] [--settle-ms T]

#include "support/Sandbox.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

long statusKib(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::atol(line.c_str() + n + 1);
    }
    return -1;
}

pid_t clientPid(const Sandbox& sandbox)
{
    for (pid_t pid : sandbox.processes()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "bcclient")
            return pid;
    }
    return -1;
}

// One fake server program inside the sandbox; answers its port.
int startServer(Sandbox& sandbox, std::vector<std::unique_ptr<Subprocess>>& programs, int index, int devices)
{
    const std::string portFile = sandbox.dir() + "/fake_server" + std::to_string(index) + ".port";
    std::string cmd = "exec '" + std::string(BC_BINARY_DIR) + "/tests/fake_server' --port-file '" + portFile +
                      "' --server-name hub" + std::to_string(index) + " --serial SER" + std::to_string(index) +
                      " --hostname hub" + std::to_string(index);
    for (int d = 1; d <= devices; ++d)
        cmd += " --device 1234:" + std::to_string(1000 + d) + ":" + std::to_string(d) + ":Device" + std::to_string(d) +
               ":1";
    cmd += " > /dev/null 2>&1";
    auto program = std::make_unique<Subprocess>();
    if (!program->start(sandbox.inside({"/bin/sh", "-c", cmd})))
        return 0;
    programs.push_back(std::move(program));
    std::string port;
    if (!Sandbox::waitUntil([&] { return !(port = sandbox.readFile(portFile)).empty(); }, std::chrono::seconds(10)))
        return 0;
    return std::atoi(port.c_str());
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
    const pid_t pid = clientPid(sandbox);
    std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
    const long emptyRss = statusKib(pid, "VmRSS");

    std::vector<std::unique_ptr<Subprocess>> programs;
    const ControlClient control = sandbox.controlClient();
    for (int s = 1; s <= servers; ++s) {
        const int port = startServer(sandbox, programs, s, devices);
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
    const long rss = statusKib(pid, "VmRSS");
    const long peak = statusKib(pid, "VmHWM");
    const long threads = statusKib(pid, "Threads");
    std::printf("Idle bcclient: nothing connected VmRSS %ld KiB; %d servers x %d devices (%zu listed): VmRSS %ld KiB, "
                "VmHWM %ld KiB, %ld threads\n",
                emptyRss, servers, devices, listed, rss, peak, threads);
    for (auto& p : programs)
        p->signal(SIGTERM);
    for (auto& p : programs)
        p->wait(std::chrono::seconds(10));
    client->signal(SIGTERM);
    client->wait(std::chrono::seconds(10));
    return 0;
}
