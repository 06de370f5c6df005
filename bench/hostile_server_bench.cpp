// The real program in the sandbox while a server floods it with new device
// records without end: how long a LIST takes once the flooding server is at
// its record limit, and how long the program takes to end after SIGTERM
// during the flood. Needs root (the sandbox); skipped otherwise.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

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

} // namespace

BENCHMARK_MAIN();
