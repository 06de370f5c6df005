// The table of servers and devices under load: the records of one server up
// to the per-server limit (4,096) put in through the device-state path and
// looked up by (connection, address) as the bridge does, and the LIST text of
// 10 servers with 20 devices each, filled through the same path.

#include <benchmark/benchmark.h>

#include <list>
#include <memory>
#include <mutex>

#include "app/ServerTable.h"
#include "app/ServerTableTexts.h"
#include "control/StatusTexts.h"
#include "events/ConnectionState.h"
#include "events/DeviceRecords.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

namespace {

// Builds the event that opens connection id. Its names, host and serial are all derived from id,
// so a second call with the same id describes the same server, which the insert benchmark relies
// on to close what it opened.
ConnectionEvent server(std::uint16_t id)
{
    ConnectionEvent s;
    s.connectionId = id;
    s.state = ConnectionEvent::STATE_CONNECTED;
    s.serverName = wxString::Format("server%u", unsigned(id));
    s.hostname = wxString::Format("hub%u", unsigned(id));
    s.host = wxString::Format("192.0.2.%u", unsigned(id));
    s.port = 7575;
    s.serverSerial = wxString::Format("SERIAL%u", unsigned(id));
    return s;
}

// The serial depends on the address alone: address 5 is "S5" on every server, so only connectionId
// and address together tell two records apart.
DeviceEvent device(std::uint16_t connectionId, std::uint32_t address)
{
    DeviceEvent d;
    d.connectionId = connectionId;
    d.address = address;
    // In use by another client: no auto-use decision is asked for.
    d.state = DeviceEvent::STATE_PRESENT | DeviceEvent::STATE_IN_USE;
    d.product = wxString::Format("Device %u", unsigned(address));
    d.deviceSerial = wxString::Format("S%u", unsigned(address));
    d.idVendor = 0x0403;
    d.idProduct = 0x6001;
    return d;
}

// An application whose table is filled through the handlers' path.
class TableApplication : public TestApplication {
public:
    ServerTableView* getServerTableView() override { return &texts; }

    // Sends each server's connection event ahead of its devices' events, with ids counting up from
    // firstId and addresses from 1. For example, fill(10, 20) gives connections 1 to 10 and 200
    // devices.
    void fill(std::uint16_t servers, std::uint32_t devicesEach, std::uint16_t firstId = 1)
    {
        for (std::uint16_t s = firstId; s < firstId + servers; ++s) {
            table.applyConnectionEvent(server(s));
            for (std::uint32_t a = 1; a <= devicesEach; ++a)
                table.applyDeviceEvent(device(s, a));
        }
    }

    ServerTable table{{}};
    // Holds on to table, so it has to stay declared after it: members are constructed in
    // declaration order.
    ServerTableTexts texts{table, *this};
};

void BM_InsertOneServersRecords(benchmark::State& state)
{
    TestEventLoop::ensureInitialized();
    TableApplication app;
    std::uint16_t id = 0;
    for (auto _ : state) {
        // Gives each pass the next id, from 1 to 60000 and then 1 again (60000 % 60000 + 1), so
        // the id is never 0 and always fits 16 bits.
        id = static_cast<std::uint16_t>(id % 60000 + 1);
        app.fill(1, DeviceRecords::kMaxPerServer, id);
        // Closing the server is kept out of the measured time, which covers building the events as
        // well as applying them.
        state.PauseTiming();
        ConnectionEvent closed = server(id);
        closed.state = ConnectionEvent::STATE_CLOSED;
        app.table.applyConnectionEvent(closed);
        state.ResumeTiming();
    }
    // An item is one device record, not one pass: 3 passes count as 3 x 4096 = 12288 items.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * DeviceRecords::kMaxPerServer));
}
BENCHMARK(BM_InsertOneServersRecords)->Unit(benchmark::kMillisecond);

void BM_LookUpOneServersRecords(benchmark::State& state)
{
    TestEventLoop::ensureInitialized();
    TableApplication app;
    app.fill(1, DeviceRecords::kMaxPerServer);
    for (auto _ : state) {
        // The same addresses that fill() put in, so every lookup asks for a record that was added
        // before the timing began.
        for (std::uint32_t a = 1; a <= DeviceRecords::kMaxPerServer; ++a) {
            std::uint16_t vendor = 0, product = 0;
            bool found = false;
            const wxString serial = app.table.lookupDeviceSerial(1, a, vendor, product, found);
            benchmark::DoNotOptimize(found);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * DeviceRecords::kMaxPerServer));
}
BENCHMARK(BM_LookUpOneServersRecords)->Unit(benchmark::kMillisecond);

void BM_ListTextTenServersTwentyDevices(benchmark::State& state)
{
    TestEventLoop::ensureInitialized();
    TableApplication app;
    app.fill(10, 20);
    for (auto _ : state) {
        // StatusTexts is constructed anew in each pass, so its construction is part of the
        // measured time.
        const wxString text = StatusTexts(&app, false).getDeviceListText();
        benchmark::DoNotOptimize(text.wx_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ListTextTenServersTwentyDevices)->Unit(benchmark::kMicrosecond);

void BM_ListTextOneServerAtTheLimit(benchmark::State& state)
{
    TestEventLoop::ensureInitialized();
    TableApplication app;
    app.fill(1, DeviceRecords::kMaxPerServer);
    for (auto _ : state) {
        const wxString text = StatusTexts(&app, false).getDeviceListText();
        benchmark::DoNotOptimize(text.wx_str());
    }
    // An item here is one whole text, however many devices it lists, so this rate doesn't compare
    // with the per-record rates above.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ListTextOneServerAtTheLimit)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
