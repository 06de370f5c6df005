// Framed message throughput over a SkyReach path against the TCP transport, in one run
// and in a private network namespace (nothing leaves the machine's own network):
//   tcp        TCPTransport to TCPTransport over loopback TCP
//   enet       SkyReachTransport to SkyReachTransport over a UDP pair (reliable UDP,
//              MTU 900, every frame header and frame data a packet of its own)
//   enet_relay the same link to the test peer, which relays to a TCP reader (the
//              cost of the relay alone, to read the next line against)
//   enet_tls   TLS over the link to the test peer's TLS server, then the same relay
// Each run sends a fixed amount of data with at most kInFlight messages sent and not yet
// read (as a device has a bounded number of transfers outstanding; the link's outgoing
// queue has no bound of its own) and reads it back with readMsg. After the table, the rates per payload size
// and the ratios against TCP are printed.

#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/TCPTransport.h"
#include "lookup/SkyReachTransport.h"
#include "support/FakeTransportOwner.h"
#include "support/NetNamespace.h"
#include "support/SkyReachTestPeer.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <semaphore>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

enum Kind { kTcp, kEnet, kEnetRelay, kEnetTls };
const char* const kKindNames[] = {"tcp", "enet", "enet_relay", "enet_tls"};
constexpr std::int64_t kBytesPerRun = 24 << 20;
constexpr std::ptrdiff_t kInFlight = 64;

int udpSocket(const char* ip)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

sockaddr_storage boundAddress(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
}

int listenTcp(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Settings with the CA file for the TLS runs, and the certificates it names.
struct TlsFiles {
    TestApplication app;
    bool ok = false;
    TlsFiles()
    {
        const std::string dir(app.directory().utf8_str());
        ok = SkyReachTestPeer::makeCertificates(dir);
        app.presetString("/General/SSLCAFile", app.directory() + "/ca.pem");
    }
    std::string file(const char* name) const { return std::string(app.directory().utf8_str()) + "/" + name; }
};

TlsFiles& tlsFiles()
{
    static TlsFiles files;
    return files;
}

// A writer and a reader transport of one kind, connected.
struct Pair {
    std::unique_ptr<Transport> writer;
    std::unique_ptr<Transport> reader;
    std::unique_ptr<SkyReachTestPeer> relay;
    FakeTransportOwner writerOwner{1};
    FakeTransportOwner readerOwner{2};
    bool ok = false;

    explicit Pair(Kind kind)
    {
        if (kind == kTcp)
            makeTcp();
        else if (kind == kEnet)
            makeEnet();
        else
            makeRelayed(kind == kEnetTls);
        if (writer)
            writer->setConnection(&writerOwner);
        if (reader)
            reader->setConnection(&readerOwner);
    }

    ~Pair()
    {
        if (writer)
            writer->close();
        if (reader)
            reader->close();
        if (relay)
            relay->stop();
        if (writer)
            writer->freeSSL();
    }

    void makeTcp()
    {
        std::uint16_t port = 0;
        const int listener = listenTcp(port);
        auto w = std::make_unique<TCPTransport>(-1, nullptr, "127.0.0.1", port, false);
        ok = w->connect().empty();
        reader = std::make_unique<TCPTransport>(::accept(listener, nullptr, nullptr), nullptr, "127.0.0.1", 0, false);
        writer = std::move(w);
        ::close(listener);
    }

    static void pathPair(SkyReachPath& a, SkyReachPath& b)
    {
        a.socket = udpSocket("127.0.0.1");
        b.socket = udpSocket("127.0.0.1");
        a.localAddress = b.peerAddress = boundAddress(a.socket);
        b.localAddress = a.peerAddress = boundAddress(b.socket);
        a.serverMode = 0;
        b.serverMode = 1;
    }

    void makeEnet()
    {
        SkyReachPath a, b;
        pathPair(a, b);
        writer = std::make_unique<SkyReachTransport>(nullptr, "127.0.0.1", 1, false, a);
        reader = std::make_unique<SkyReachTransport>(nullptr, "127.0.0.1", 1, false, b);
        auto opened = std::async(std::launch::async, [this] { return reader->connect(); });
        ok = writer->connect().empty();
        ok = opened.get().empty() && ok;
    }

    void makeRelayed(bool tls)
    {
        SkyReachPath a, b;
        pathPair(a, b);
        std::uint16_t port = 0;
        const int listener = listenTcp(port);
        SkyReachTestPeer::Options o;
        o.relayPort = port;
        if (tls) {
            o.certFile = tlsFiles().file("server.pem");
            o.keyFile = tlsFiles().file("server.key");
        }
        sockaddr_in client{};
        std::memcpy(&client, &a.localAddress, sizeof client);
        relay = std::make_unique<SkyReachTestPeer>(b.socket, client, o);
        relay->start();
        reader = std::make_unique<TCPTransport>(::accept(listener, nullptr, nullptr), nullptr, "127.0.0.1", 0, false);
        ::close(listener);
        writer = std::make_unique<SkyReachTransport>(tls ? &tlsFiles().app : nullptr, "127.0.0.1", 1, tls, a);
        ok = writer->connect().empty() && relay->waitOpen(10s);
    }
};

std::vector<std::uint8_t> content(std::size_t size)
{
    // Random bytes: sent raw, so the link carries every byte.
    std::vector<std::uint8_t> v(size);
    std::mt19937 rng(42);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

void BM_SkyReachFramed(benchmark::State& state)
{
    const Kind kind = static_cast<Kind>(state.range(0));
    const auto payloadSize = static_cast<std::uint32_t>(state.range(1));
    const std::vector<std::uint8_t> payload = content(payloadSize);
    if (kind == kEnetTls && !tlsFiles().ok) {
        state.SkipWithError("openssl could not make the certificates");
        return;
    }
    Pair pair(kind);
    if (!pair.ok) {
        state.SkipWithError("the pair did not connect");
        return;
    }
    const benchmark::IterationCount count = state.max_iterations;
    std::counting_semaphore<kInFlight> window(kInFlight);
    std::atomic<bool> sendFailed{false};
    std::thread sender([&] {
        for (benchmark::IterationCount i = 0; i < count; ++i) {
            window.acquire();
            MessagePtr m = allocateMessage(MSG_BULK_INT_TRANSFER, payloadSize);
            std::memcpy(m->payload().data(), payload.data(), payloadSize);
            // Nothing is held back for a following message: the window may stop the
            // sender right after this one.
            if (!pair.writer->sendMsg(*m, false)) {
                // The reader must not wait for what will never come.
                sendFailed = true;
                pair.reader->close();
                return;
            }
        }
    });
    for (auto _ : state) {
        MessagePtr m = pair.reader->readMsg();
        if (!m) {
            state.SkipWithError(sendFailed ? "send failed" : "read failed");
            pair.writer->close();
            window.release(kInFlight);
            break;
        }
        benchmark::DoNotOptimize(m->data());
        m.reset();
        window.release();
    }
    sender.join();
    const auto size = static_cast<std::int64_t>(ProtocolMessage::kHeaderSize + payloadSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetLabel(kKindNames[kind]);
}

// Keeps every run's byte rate by kind and payload for the closing comparison.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end())
                continue;
            rates_[run.report_label][payloadOf(run.benchmark_name())] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printComparison() const
    {
        std::printf("\n%-10s %12s %12s %12s %12s %10s %10s\n", "payload", "tcp MB/s", "enet MB/s", "relay MB/s",
                    "tls MB/s", "enet/tcp", "tls/tcp");
        const auto tcp = rates_.find("tcp");
        if (tcp == rates_.end())
            return;
        for (const auto& [payload, tcpRate] : tcp->second) {
            const double enet = rate("enet", payload);
            const double relay = rate("enet_relay", payload);
            const double tls = rate("enet_tls", payload);
            std::printf("%-10ld %12.1f %12.1f %12.1f %12.1f %10.3f %10.3f\n", payload, tcpRate / 1e6, enet / 1e6,
                        relay / 1e6, tls / 1e6, enet / tcpRate, tls / tcpRate);
        }
    }

private:
    static long payloadOf(const std::string& name)
    {
        const std::size_t at = name.find("payload:");
        return at == std::string::npos ? 0 : std::atol(name.c_str() + at + 8);
    }
    double rate(const std::string& kind, long payload) const
    {
        const auto k = rates_.find(kind);
        if (k == rates_.end())
            return 0;
        const auto p = k->second.find(payload);
        return p == k->second.end() ? 0 : p->second;
    }
    std::map<std::string, std::map<long, double>> rates_;
};

void registerRuns()
{
    for (int kind : {kTcp, kEnet, kEnetRelay, kEnetTls}) {
        for (std::int64_t payload : {512, 4096, 65536}) {
            const std::int64_t count = kBytesPerRun / (payload + 33);
            benchmark::RegisterBenchmark("BM_SkyReachFramed", BM_SkyReachFramed)
                ->Args({kind, payload})
                ->ArgNames({"kind", "payload"})
                ->Iterations(count)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    TestEventLoop::ensureInitialized();
    // UDP and TCP stay inside a network of this process's own.
    NetNamespace ns;
    std::optional<NetNamespace::Enter> inside;
    if (ns.ok())
        inside.emplace(ns);
    if (!inside || !inside->ok()) {
        std::fprintf(stderr, "skyreach_bench: needs root for a private network namespace\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    registerRuns();
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printComparison();
    benchmark::Shutdown();
    return 0;
}
