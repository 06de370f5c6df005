// Control requests per second over the control socket: one connection per
// request, as the command-line client makes it, with the main thread running
// the dispatcher. LIST over a table of 10 servers with 20 devices each (filled
// in-process), VERSION as the channel's own cost, and the LIST text built
// without the channel. A client thread sends the requests one after the
// other, each as soon as the previous answer is in (as a script calling the
// command-line client would), while the loop only handles events: the
// benchmark's own hand-offs stay off the path of each request.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/ServerTable.h"
#include "app/ServerTableTexts.h"
#include "control/EndpointFiles.h"
#include "control/PosixIPCServer.h"
#include "control/StatusTexts.h"
#include "events/ConnectionState.h"
#include "support/ControlClient.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"
#include "support/UnreadAnswerHog.h"

namespace {

constexpr int SERVERS = 10;
constexpr int DEVICES_PER_SERVER = 20;

// An application with a table of servers of its own.
class TableApplication : public TestApplication {
public:
    explicit TableApplication(int servers = SERVERS, int devicesPerServer = DEVICES_PER_SERVER)
    {
        for (int s = 1; s <= servers; ++s) {
            ConnectionEvent snapshot;
            snapshot.connectionId = static_cast<std::uint16_t>(s);
            snapshot.serverName = wxString::Format("server%d", s);
            snapshot.hostname = wxString::Format("hub%d.example", s);
            snapshot.host = wxString::Format("192.0.2.%d", s);
            snapshot.port = 7575;
            snapshot.serverSerial = wxString::Format("SERIAL%d", s);
            snapshot.uuid.fill(static_cast<std::uint8_t>(s));
            auto record = std::make_unique<ConnectionState>(snapshot);
            for (int d = 1; d <= devicesPerServer; ++d) {
                DeviceEvent device;
                device.connectionId = snapshot.connectionId;
                device.address = static_cast<std::uint32_t>(d);
                device.product = wxString::Format("Device %d", d);
                device.idVendor = 0x0403;
                device.idProduct = static_cast<std::uint16_t>(0x6000 + d);
                device.connectionUUID = snapshot.uuid;
                if (d % 3 == 0) {
                    device.clientId = "other";
                    device.boundConnectionIp = {192, 0, 2, 99};
                }
                record->devices.append(device);
            }
            table.storeRecord(std::move(record));
        }
    }
    ServerTableView* getServerTableView() override { return &texts; }

    ServerTable table{[](const ConnectionEvent& c) { return c.serverSerial; }};
    ServerTableTexts texts{table, *this};
};

// A control server on endpoints in a fresh directory, and a client thread
// that sends one request each time the benchmark loop asks, while the loop
// (the main thread) handles the events.
class Channel {
public:
    explicit Channel(int servers = SERVERS) : app(servers)
    {
        char pattern[] = "/tmp/bcipc-bench.XXXXXX";
        dir_ = ::mkdtemp(pattern) ? pattern : "";
        // Other users reach the socket through it.
        if (!dir_.empty())
            ::chmod(dir_.c_str(), 0755);
        PosixIPCServer::Options o;
        o.endpoints.requestPipe = wxString::FromUTF8(dir_ + "/bcclient");
        o.endpoints.responsePipe = wxString::FromUTF8(dir_ + "/bcclient_response");
        o.endpoints.socketDirectory = wxString::FromUTF8(dir_ + "/bcclient_ipc");
        client_ =
            std::make_unique<ControlClient>(dir_ + "/bcclient_ipc", dir_ + "/bcclient", dir_ + "/bcclient_response");
        server_ = std::make_unique<PosixIPCServer>(&app, false, o);
        ok_ = !dir_.empty() && server_->start() && client_->waitForSocket();
        worker_ = std::thread([this] { serve(); });
    }

    ~Channel()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        worker_.join();
        server_->stop();
        server_.reset();
        EndpointFiles::removeTree(wxString::FromUTF8(dir_));
    }

    bool ok() const { return ok_; }
    std::string socketPath() const { return dir_ + "/bcclient_ipc/socket"; }

    // Has the client thread send count requests, one after the other.
    void start(const std::string& request, std::uint64_t count)
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            request_ = request;
            asked_ += count;
        }
        changed_.notify_all();
    }

    // Handles events until the n-th answer since the channel began is in;
    // answers its size (0 for a request that got no answer).
    std::size_t awaitAnswer(std::uint64_t n)
    {
        TestEventLoop::pumpUntil([&] { return answered_.load() >= n; });
        std::lock_guard<std::mutex> guard(mutex_);
        return answerBytes_;
    }

    TableApplication app;

private:
    void serve()
    {
        std::uint64_t served = 0;
        for (;;) {
            std::string request;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return quit_ || asked_ > served; });
                if (quit_)
                    return;
                request = request_;
            }
            const ControlClient::Reply reply = client_->request(request);
            {
                std::lock_guard<std::mutex> guard(mutex_);
                answerBytes_ = reply.answer.size();
            }
            answered_ = ++served;
            TestEventLoop::wake();
        }
    }

    std::string dir_;
    std::unique_ptr<ControlClient> client_;
    std::unique_ptr<PosixIPCServer> server_;
    bool ok_ = false;
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string request_;
    std::size_t answerBytes_ = 0;
    std::uint64_t asked_ = 0; // guarded by mutex_ (read unguarded only by this thread)
    std::atomic<std::uint64_t> answered_{0};
    bool quit_ = false;
};

void requestsOverTheSocket(benchmark::State& state, const std::string& request, int servers = SERVERS,
                           bool hogged = false)
{
    TestEventLoop::ensureInitialized();
    Channel channel(servers);
    if (!channel.ok()) {
        state.SkipWithError("control channel did not start");
        return;
    }
    if (hogged && ::geteuid() != 0) {
        state.SkipWithError("needs root to load the channel as another user");
        return;
    }
    // Another user's connections ask for the client state (about 360 KB
    // with 400 devices, more than a socket buffer holds) and never read it.
    std::unique_ptr<UnreadAnswerHog> hog;
    if (hogged)
        hog = std::make_unique<UnreadAnswerHog>(channel.socketPath(), 65534, "GET CLIENT STATE");
    std::size_t bytes = 0;
    std::uint64_t n = 0;
    channel.start(request, static_cast<std::uint64_t>(state.max_iterations));
    for (auto _ : state)
        bytes += channel.awaitAnswer(++n);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ListOverSocket(benchmark::State& state)
{
    requestsOverTheSocket(state, "LIST");
}
BENCHMARK(BM_ListOverSocket)->UseRealTime();

void BM_VersionOverSocket(benchmark::State& state)
{
    requestsOverTheSocket(state, "VERSION");
}
BENCHMARK(BM_VersionOverSocket)->UseRealTime();

// LIST over 400 devices, then the same while another user's connections
// hold answers they never read: what root waits for under that load.
void BM_ListOverSocketLargeTable(benchmark::State& state)
{
    requestsOverTheSocket(state, "LIST", 20);
}
BENCHMARK(BM_ListOverSocketLargeTable)->UseRealTime();

void BM_ListOverSocketWhileAnotherUserLeavesAnswersUnread(benchmark::State& state)
{
    requestsOverTheSocket(state, "LIST", 20, true);
}
BENCHMARK(BM_ListOverSocketWhileAnotherUserLeavesAnswersUnread)->UseRealTime();

void BM_ListTextInProcess(benchmark::State& state)
{
    TestEventLoop::ensureInitialized();
    TableApplication app;
    for (auto _ : state) {
        const wxString text = StatusTexts(&app, false).getDeviceListText();
        benchmark::DoNotOptimize(text.wx_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ListTextInProcess);

} // namespace

BENCHMARK_MAIN();
