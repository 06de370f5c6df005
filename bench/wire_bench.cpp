// Framed message throughput over a loopback TCP connection: one thread
// sends with sendMsg while the benchmark loop reads with readMsg, for small,
// page-sized and large messages, compressible (LZ4 applies) and random
// (sent raw, since it does not shrink).

#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/TCPTransport.h"
#include "support/FakeTransportOwner.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A connected pair of transports: one that connected, one around the accepted socket.
struct LoopbackPair {
    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 1);
        // The address was bound with port 0, so the kernel picked a free port; it is read back
        // here because the writer needs the real number.
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        writer = std::make_unique<TCPTransport>(-1, nullptr, "127.0.0.1", ntohs(address.sin_port), false);
        // This can finish before accept is called, since the kernel completes the handshake for a
        // socket in the listen backlog.
        ok = writer->connect().empty();
        reader = std::make_unique<TCPTransport>(::accept(listener, nullptr, nullptr), nullptr, "127.0.0.1", 0, false);
        ::close(listener);
        writer->setConnection(&writerOwner);
        reader->setConnection(&readerOwner);
    }

    // The owners are declared before the transports that point to them, so they are destroyed
    // after them.
    FakeTransportOwner writerOwner{1};
    FakeTransportOwner readerOwner{2};
    std::unique_ptr<TCPTransport> writer;
    std::unique_ptr<TCPTransport> reader;
    bool ok = false;
};

std::vector<std::uint8_t> content(std::size_t size, bool compressible)
{
    // The pattern is 18 characters long, so i % 18 never reaches its terminating null; byte 18 is
    // 'u' again.
    std::vector<std::uint8_t> v(size);
    // The fixed seed gives the same random bytes in every run, which keeps results comparable.
    std::mt19937 rng(42);
    for (std::size_t i = 0; i < size; ++i)
        v[i] =
            compressible ? static_cast<std::uint8_t>("usb transfer data "[i % 18]) : static_cast<std::uint8_t>(rng());
    return v;
}

void BM_FramedLoopback(benchmark::State& state)
{
    const auto payloadSize = static_cast<std::uint32_t>(state.range(0));
    const std::vector<std::uint8_t> payload = content(payloadSize, state.range(1) != 0);
    LoopbackPair pair;
    if (!pair.ok) {
        state.SkipWithError("loopback connect failed");
        return;
    }
    const benchmark::IterationCount count = state.max_iterations;
    std::thread sender([&] {
        for (benchmark::IterationCount i = 0; i < count; ++i) {
            MessagePtr m = allocateMessage(MSG_BULK_INT_TRANSFER, payloadSize);
            std::memcpy(m->payload().data(), payload.data(), payloadSize);
            // As the send thread does: more follows while messages wait.
            if (!pair.writer->sendMsg(*m, i + 1 < count))
                return;
        }
    });
    bool failed = false;
    for (auto _ : state) {
        MessagePtr m = pair.reader->readMsg();
        if (!m) {
            failed = true;
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(m->data());
    }
    if (failed) {
        pair.reader->close();
        pair.writer->close();
    }
    sender.join();
    const auto size = static_cast<std::int64_t>(ProtocolMessage::kHeaderSize + payloadSize);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Three sizes times two kinds of content give six benchmarks. Wall time is used because the
// sending work happens on another thread, which the loop's own CPU time would leave out.
BENCHMARK(BM_FramedLoopback)
    ->ArgsProduct({{64, 4096, 65536}, {1, 0}})
    ->ArgNames({"payload", "compressible"})
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
