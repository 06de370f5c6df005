// The real program in the sandbox while a server floods it with new device
// records without end: how long a LIST takes once the flooding server is at
// its record limit, and how long the program takes to end after SIGTERM
// during the flood; and the program's memory and threads while twenty
// servers flood it at once. Needs root (the sandbox); skipped otherwise.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "support/ProcessStats.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/Subprocess.h"

namespace {

using namespace std::chrono_literals;

// A client in its sandbox with a flooding server added, at the record limit.
struct FloodedClient {
    Sandbox sandbox;
    SandboxedFakeServer server{sandbox};
    std::unique_ptr<Subprocess> client;
    bool ok = false;

    FloodedClient()
    {
        if (!Sandbox::available() || !sandbox.ok())
            return;
        client = sandbox.startClient();
        if (!client || !sandbox.waitForControl())
            return;
        const int port = server.start({"--serial", "FLOOD", "--hostname", "flood", "--flood-devices"});
        ok = port > 0 && sandbox.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).out == "OK\n" &&
             sandbox.waitForLog("reports more than 4096 devices", 120s);
    }

    ~FloodedClient()
    {
        if (client) {
            client->signal(SIGTERM);
            client->wait(30s);
        }
        server.stop();
    }
};

void BM_ListDuringDeviceFlood(benchmark::State& state)
{
    FloodedClient flooded;
    if (!flooded.ok) {
        state.SkipWithError("no sandbox, or the flood did not reach the record limit");
        return;
    }
    ControlClient control = flooded.sandbox.controlClient();
    for (auto _ : state) {
        const ControlClient::Reply reply = control.request("LIST", 30s);
        if (reply.answer.find("(flood.") == std::string::npos) {
            state.SkipWithError("LIST did not answer with the table");
            return;
        }
    }
}
BENCHMARK(BM_ListDuringDeviceFlood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SigtermDuringDeviceFlood(benchmark::State& state)
{
    for (auto _ : state) {
        FloodedClient flooded;
        if (!flooded.ok) {
            state.SkipWithError("no sandbox, or the flood did not reach the record limit");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        flooded.client->signal(SIGTERM);
        const ProcessResult r = flooded.client->wait(60s);
        const auto took = std::chrono::steady_clock::now() - start;
        flooded.client.reset();
        if (r.timedOut) {
            state.SkipWithError("SIGTERM did not end the program");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
    }
}
BENCHMARK(BM_SigtermDuringDeviceFlood)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Twenty flooding servers at once: the resident size (VmRSS) once every one
// of them is at its record limit and has gone on flooding, the thread count,
// how long a LIST of their 81,920 devices then takes (the timed part), and
// the resident size after the LISTs with its peak (VmHWM).
void BM_MemoryOfTwentyFloodingServers(benchmark::State& state)
{
    constexpr int kServers = 20;
    Sandbox sandbox;
    if (!Sandbox::available() || !sandbox.ok()) {
        state.SkipWithError("no sandbox here (needs root and unshare)");
        return;
    }
    std::unique_ptr<Subprocess> client = sandbox.startClient();
    if (!client || !sandbox.waitForControl()) {
        state.SkipWithError("the client did not start");
        return;
    }
    std::vector<std::unique_ptr<SandboxedFakeServer>> servers;
    for (int s = 1; s <= kServers; ++s) {
        const std::string n = std::to_string(s);
        servers.push_back(std::make_unique<SandboxedFakeServer>(sandbox, "flood" + n));
        const int port = servers.back()->start({"--serial", "FLOOD" + n, "--hostname", "flood" + n, "--flood-devices"});
        if (port <= 0 || sandbox.control("MANUAL HUB ADD,127.0.0.1:" + std::to_string(port)).out != "OK\n") {
            state.SkipWithError("a flooding server did not start");
            return;
        }
    }
    // Each server past its limit by far: its records come in and are dropped.
    const bool flooding = Sandbox::waitUntil(
        [&] {
            for (const auto& server : servers) {
                if (server->output().find("FLOODED 20000") == std::string::npos)
                    return false;
            }
            return sandbox.logCount("devices: the others are dropped") >= static_cast<std::size_t>(kServers);
        },
        600s, 200ms);
    if (!flooding) {
        state.SkipWithError("the servers did not reach their record limits");
        return;
    }
    const pid_t pid = client->pid();
    state.counters["VmRSS_KiB"] = static_cast<double>(ProcessStats::residentKiB(pid));
    state.counters["threads"] = static_cast<double>(ProcessStats::statusNumber(pid, "Threads"));
    ControlClient control = sandbox.controlClient();
    for (auto _ : state) {
        const ControlClient::Reply reply = control.request("LIST", 60s);
        if (reply.answer.find("(flood1.") == std::string::npos) {
            state.SkipWithError("LIST did not answer with the table");
            return;
        }
    }
    state.counters["VmRSS_after_LIST_KiB"] = static_cast<double>(ProcessStats::residentKiB(pid));
    state.counters["VmHWM_KiB"] = static_cast<double>(ProcessStats::statusNumber(pid, "VmHWM"));
    client->signal(SIGTERM);
    client->wait(60s);
}
BENCHMARK(BM_MemoryOfTwentyFloodingServers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

BENCHMARK_MAIN();
