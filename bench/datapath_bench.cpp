// The USB data path through the client against a plain loopback baseline, in one run.
//
//   client    the kernel stand-in submits usbip requests for a simulated device behind
//             the fake server: kernel side -> Linux bridge -> wire protocol over loopback
//             TCP -> fake server -> simulated device, and the answers back the same way
//   baseline  the same bytes over a loopback TCP connection to an echo thread, with no
//             client in between
//
// Bulk throughput: 64 KiB bulk OUT transfers to the device's loopback endpoint and as many
// 64 KiB bulk IN transfers reading them back, 1, 4 and 16 of each in flight; the baseline
// writes the same number of 64 KiB blocks and reads them back from the echo, as many in
// flight, the two taking turns in slices. Latency: the round trip of one 64-byte bulk OUT
// transfer (submitted until its reply is in), against 64 bytes written and read back from
// the echo, one of each in turn.
// Prints both, their ratio and whether the ratio meets its target:
//   throughput through the client >= 50% of the baseline's
//   median 64-byte round trip through the client <= 3 x the baseline's
//
//   datapath_bench [--megabytes N] [--samples N]

#include "support/BridgeRig.h"
#include "support/FdIo.h"
#include "support/TestEventLoop.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kSmall = 64;
constexpr auto kWait = std::chrono::seconds(30);
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kBulkOut = 0x02;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A loopback TCP connection to a thread that echoes whatever arrives.
class EchoPair {
public:
    EchoPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (listener >= 0)
                ::close(listener);
            return;
        }
        client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_ < 0 || ::connect(client_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
            ::close(listener);
            return;
        }
        const int server = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        if (server < 0)
            return;
        const int one = 1;
        ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        echo_ = std::thread([server] {
            std::vector<std::uint8_t> buffer(kBlock);
            for (;;) {
                const ssize_t r = ::recv(server, buffer.data(), buffer.size(), 0);
                if (r <= 0 || !writeAll(server, buffer.data(), static_cast<std::size_t>(r)))
                    break;
            }
            ::close(server);
        });
        ok_ = true;
    }
    ~EchoPair()
    {
        if (client_ >= 0)
            ::shutdown(client_, SHUT_RDWR);
        if (echo_.joinable())
            echo_.join();
        if (client_ >= 0)
            ::close(client_);
    }
    bool ok() const { return ok_; }
    int fd() const { return client_; }

private:
    int client_ = -1;
    std::thread echo_;
    bool ok_ = false;
};

// Bytes per second moved both ways: rounds of inFlight blocks written, then read back.
double baselineThroughput(EchoPair& pair, std::size_t inFlight, std::size_t totalBytes)
{
    const Bytes out(kBlock * inFlight, 0x5a);
    Bytes in(out.size());
    const std::size_t rounds = std::max<std::size_t>(1, totalBytes / out.size());
    const auto start = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
        // The echo writes back while the rest is still being written, so the
        // read side is drained by a second thread as a device's reads would be.
        std::thread reader([&] { readAll(pair.fd(), in.data(), in.size()); });
        writeAll(pair.fd(), out.data(), out.size());
        reader.join();
    }
    return 2.0 * static_cast<double>(rounds * out.size()) / seconds(Clock::now() - start);
}

// One 64-byte write read back from the echo; negative when it failed.
double baselineRoundTrip(EchoPair& pair)
{
    std::uint8_t buffer[kSmall] = {};
    const auto start = Clock::now();
    if (!writeAll(pair.fd(), buffer, sizeof buffer) || !readAll(pair.fd(), buffer, sizeof buffer))
        return -1;
    return seconds(Clock::now() - start);
}

// The same through the client: inFlight bulk OUT and inFlight bulk IN
// transfers of 64 KiB outstanding at once, the INs answered from the OUTs.
double clientThroughput(KernelStandInDevice& d, std::size_t inFlight, std::size_t totalBytes, std::string& error)
{
    const Bytes block(kBlock, 0xa5);
    const std::size_t rounds = std::max<std::size_t>(1, totalBytes / (kBlock * inFlight));
    const auto start = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
        std::vector<std::uint32_t> outs, ins;
        for (std::size_t i = 0; i < inFlight; ++i) {
            outs.push_back(d.submit(StandInUrb::bulkOut(kBulkOut, block)));
            ins.push_back(d.submit(StandInUrb::bulkIn(kBulkIn, kBlock)));
        }
        for (std::uint32_t s : outs) {
            auto res = d.await(s, kWait);
            if (!res || res->status != 0) {
                error = "a bulk OUT transfer failed";
                return -1;
            }
        }
        for (std::uint32_t s : ins) {
            auto res = d.await(s, kWait);
            if (!res || res->status != 0 || res->data.size() != kBlock) {
                error = "a bulk IN transfer failed";
                return -1;
            }
        }
    }
    return 2.0 * static_cast<double>(rounds * inFlight * kBlock) / seconds(Clock::now() - start);
}

// One 64-byte bulk OUT transfer through the client; negative when it failed.
double clientRoundTrip(KernelStandInDevice& d, std::string& error)
{
    const Bytes small(kSmall, 0x11);
    const auto start = Clock::now();
    auto out = d.transfer(StandInUrb::bulkOut(kBulkOut, small), kWait);
    const double took = seconds(Clock::now() - start);
    if (!out || out->status != 0) {
        error = "a 64-byte bulk OUT transfer failed";
        return -1;
    }
    // Read it back outside the measured time so the device's loopback
    // buffer stays empty.
    auto in = d.transfer(StandInUrb::bulkIn(kBulkIn, kSmall), kWait);
    if (!in || in->status != 0) {
        error = "a 64-byte bulk IN transfer failed";
        return -1;
    }
    return took;
}

struct Results {
    std::vector<std::pair<std::size_t, double>> clientRate, baseRate;
    double clientRtt = 0, baseRtt = 0;
    std::string error;
};

void run(KernelStandInDevice& d, std::size_t totalBytes, std::size_t samples, Results& out)
{
    EchoPair pair;
    if (!pair.ok()) {
        out.error = "no loopback connection for the baseline";
        return;
    }
    // Client and baseline take turns in slices of equal size, so that a change in
    // the machine's load meanwhile falls on both.
    constexpr std::size_t kSlices = 8;
    for (std::size_t inFlight : {std::size_t(1), std::size_t(4), std::size_t(16)}) {
        double clientInverse = 0, baseInverse = 0;
        for (std::size_t slice = 0; slice < kSlices; ++slice) {
            const double c = clientThroughput(d, inFlight, totalBytes / kSlices, out.error);
            if (c <= 0)
                return;
            clientInverse += 1 / c;
            baseInverse += 1 / baselineThroughput(pair, inFlight, totalBytes / kSlices);
        }
        out.clientRate.emplace_back(inFlight, kSlices / clientInverse);
        out.baseRate.emplace_back(inFlight, kSlices / baseInverse);
    }
    // Samples of the two alternate, so that both medians see the machine in the
    // same state.
    std::vector<double> client, base;
    for (std::size_t i = 0; i < samples; ++i) {
        const double c = clientRoundTrip(d, out.error);
        if (c < 0)
            return;
        const double b = baselineRoundTrip(pair);
        if (b < 0) {
            out.error = "the baseline's round trip failed";
            return;
        }
        client.push_back(c);
        base.push_back(b);
    }
    out.clientRtt = median(client);
    out.baseRtt = median(base);
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t megabytes = 64;
    std::size_t samples = 2000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--megabytes") == 0)
            megabytes = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--samples") == 0)
            samples = std::strtoul(argv[i + 1], nullptr, 10);
    }
    megabytes = std::clamp<std::size_t>(megabytes, 1, 4096);
    samples = std::clamp<std::size_t>(samples, 1, 1000000);

    TestEventLoop::ensureInitialized();
    wxLog::SetLogLevel(wxLOG_Warning); // no per-request lines in the measurement
    Results results;
    {
        BridgeRig::Options options;
        // The server keeps no copy of the data it receives: its memory stays flat
        // however long the run.
        options.server.recordPayloadsUpTo = 64;
        BridgeRig rig(options);
        if (!rig.start()) {
            std::fprintf(stderr, "datapath_bench: %s\n", rig.lastError().c_str());
            return 1;
        }
        auto device = rig.useDevice();
        if (!device) {
            std::fprintf(stderr, "datapath_bench: %s\n", rig.lastError().c_str());
            return 1;
        }
        std::atomic<bool> done{false};
        std::thread worker([&] {
            run(*device, megabytes * 1024 * 1024, samples, results);
            done = true;
            TestEventLoop::wake();
        });
        // The main thread keeps handling the thread events meanwhile.
        BridgeRig::pumpUntil([&] { return done.load(); }, std::chrono::hours(1));
        worker.join();
        if (device->state() == KernelStandInDevice::State::Dropped)
            results.error = "the kernel stand-in dropped the device: " + device->dropReason();
    }
    if (!results.error.empty()) {
        std::fprintf(stderr, "datapath_bench: %s\n", results.error.c_str());
        return 1;
    }

    std::printf("bulk throughput, 64 KiB transfers (MiB/s, both directions)\n");
    std::printf("%-10s %12s %12s %8s  %s\n", "in flight", "client", "baseline", "ratio", "target >= 0.5");
    for (std::size_t i = 0; i < results.clientRate.size(); ++i) {
        const double c = results.clientRate[i].second / (1024 * 1024);
        const double b = results.baseRate[i].second / (1024 * 1024);
        const double ratio = c / b;
        std::printf("%-10zu %12.1f %12.1f %8.3f  %s\n", results.clientRate[i].first, c, b, ratio,
                    ratio >= 0.5 ? "met" : "MISSED");
    }
    const double ratio = results.clientRtt / results.baseRtt;
    std::printf("\n64-byte round trip, median of %zu (microseconds)\n", samples);
    std::printf("%12s %12s %8s  %s\n", "client", "baseline", "ratio", "target <= 3");
    std::printf("%12.1f %12.1f %8.2f  %s\n", results.clientRtt * 1e6, results.baseRtt * 1e6, ratio,
                ratio <= 3 ? "met" : "MISSED");
    return 0;
}
