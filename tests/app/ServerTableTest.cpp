// The table of servers and devices as the thread events fill it: connection
// reports create, refresh and remove servers, device reports add, change and
// remove devices, and the stop-all requests queue one stop per device.

#include "ServerTableFixture.h"

#include "app/ApplicationBridgeHost.h"
#include "app/LocalApplication.h"
#include "events/DeviceRecords.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/OsDeviceBoundEventPayload.h"
#include "events/StringPayload.h"
#include "lookup/SkyReachAddress.h"
#include "support/TestEventLoop.h"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using namespace table_test;

namespace {

// The states are bit flags, so kLoggedIn is the connected bit with the hello bit added. Compare
// whole values with care: a connection that is logged in is also connected.
constexpr std::int32_t kConnecting = ConnectionEvent::STATE_CONNECTING;
constexpr std::int32_t kConnected = ConnectionEvent::STATE_CONNECTED;
constexpr std::int32_t kLoggedIn = ConnectionEvent::STATE_CONNECTED | ConnectionEvent::STATE_HELLO_HANDLED;
constexpr std::int32_t kClosed = ConnectionEvent::STATE_CLOSED;
// Device states are flags as well: 1 is set in both kFree and kInUse, and 3 adds the in-use bit 2.
// A report with 0 removes the device instead of storing it.
constexpr std::uint8_t kFree = 1;
constexpr std::uint8_t kInUse = 3;
constexpr std::uint8_t kGone = 0;

// The ids the observer onAfterTable is bound to. They must match the ids bound to the table in the
// constructor; an id missing here would make a Skip by its handler go unnoticed.
const int kTableIds[] = {EVENT_CONNECTION_STATE, EVENT_DEVICE_STATE, EVENT_OS_TTY_DEVICE_BOUND, EVENT_STOP_USING_ALL,
                         EVENT_STOP_USING_ALL_LOCAL};

class ServerTableTest : public EventLoopTest {
protected:
    ServerTableTest()
    {
        // Bound first, so it runs after the table's handlers: it sees an
        // event only when the table's handler called Skip.
        for (int id : kTableIds)
            wxTheApp->Bind(wxEVT_THREAD, &ServerTableTest::onAfterTable, this, id);
        // wxWidgets searches dynamically bound handlers from the newest to the oldest, so these
        // five come ahead of the observer although they are bound after it. Swapping the two
        // groups would let the observer swallow the events before the table sees them.
        bind(&ServerTable::handleConnectionState, EVENT_CONNECTION_STATE);
        bind(&ServerTable::handleDeviceState, EVENT_DEVICE_STATE);
        bind(&ServerTable::handleOSTtyDeviceBound, EVENT_OS_TTY_DEVICE_BOUND);
        bind(&ServerTable::handleStopUsingAll, EVENT_STOP_USING_ALL);
        bind(&ServerTable::handleStopUsingAllLocal, EVENT_STOP_USING_ALL_LOCAL);
    }

    ~ServerTableTest() override
    {
        // Bind keeps plain pointers to own.table and to this fixture, so the bindings are undone
        // here, while the members still exist. Unbind finds a handler only when method, object and
        // id are the same as at Bind, hence the stored pairs.
        for (auto& [method, id] : bound_)
            wxTheApp->Unbind(wxEVT_THREAD, method, &own.table, id);
        for (int id : kTableIds)
            wxTheApp->Unbind(wxEVT_THREAD, &ServerTableTest::onAfterTable, this, id);
    }

    // Binds a handler of the table and notes the pair for the destructor. A binding made past this
    // helper would not be undone there.
    void bind(void (ServerTable::*method)(wxThreadEvent&), int id)
    {
        wxTheApp->Bind(wxEVT_THREAD, method, &own.table, id);
        bound_.emplace_back(method, id);
    }

    // Does not call Skip itself, so an event that gets here ends here.
    void onAfterTable(wxThreadEvent& e) { skippedIds.push_back(e.GetId()); }

    // Queues the snapshot and pumps at once, so the handler has run by the time this returns and
    // the caller can check the containers on the next line.
    void report(const ConnectionEvent& c)
    {
        queuePayload(EVENT_CONNECTION_STATE, c);
        TestEventLoop::pumpEvents();
    }

    void report(const DeviceEvent& d)
    {
        queuePayload(EVENT_DEVICE_STATE, d);
        TestEventLoop::pumpEvents();
    }

    // Sends the report that the operating system gave a device a tty name. Neither the connection
    // nor the device needs to be known, which lets tests send names for a connection without a
    // record.
    void ttyBound(std::uint16_t connectionId, std::uint32_t address, const wxString& name)
    {
        OsDeviceBoundEventPayload p;
        p.connectionId = connectionId;
        p.address = address;
        p.osDeviceName = name;
        queuePayload(EVENT_OS_TTY_DEVICE_BOUND, p);
        TestEventLoop::pumpEvents();
    }

    ConnectionState* record(std::uint16_t id) { return own.record(id); }

    // Device addresses in the order the record keeps them. An unknown connection and one without
    // devices both give an empty list; use record to tell them apart.
    std::vector<std::uint32_t> addresses(std::uint16_t id)
    {
        std::vector<std::uint32_t> out;
        if (ConnectionState* r = record(id)) {
            for (const DeviceEvent& d : r->devices)
                out.push_back(d.address);
        }
        return out;
    }

    // (connection id, address) of every recorded event of the id, in order.
    static std::vector<std::pair<std::uint16_t, std::uint32_t>> devicesOf(const EventRecorder& rec, int id)
    {
        std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
        for (std::size_t i = 0; i < rec.size(); ++i) {
            // A fresh payload for each event. An event of another id, or one whose payload is not
            // a QualifiedAddressPayload, is left out instead of adding a pair of defaults.
            QualifiedAddressPayload p;
            if (rec.at(i).GetId() == id && rec.payload(i, p))
                out.emplace_back(p.connectionId, p.address);
        }
        return out;
    }

    static QualifiedAddressPayload entry(std::uint16_t connectionId, std::uint32_t address)
    {
        QualifiedAddressPayload p;
        p.connectionId = connectionId;
        p.address = address;
        return p;
    }

    OwnTable own;
    // Ids of the events the table's handlers passed on, in order of arrival. It grows over the
    // whole test, so clear it before checking an exact sequence.
    std::vector<int> skippedIds;

private:
    // What the destructor has to unbind.
    std::vector<std::pair<void (ServerTable::*)(wxThreadEvent&), int>> bound_;
};

// ---- servers ----

TEST_F(ServerTableTest, ConnectionGetsARecordAtItsFirstReportAndLosesItWhenClosed)
{
    ConnectionEvent c = connection(1, kConnecting, "first name");
    report(c);
    ASSERT_NE(record(1), nullptr);
    EXPECT_EQ(record(1)->connection->serverName, "first name");

    c.state = kConnected;
    c.serverName = "second name";
    c.connectedTime = 1000;
    report(c);
    ASSERT_NE(record(1), nullptr);
    EXPECT_EQ(record(1)->connection->state, kConnected);
    EXPECT_EQ(record(1)->connection->serverName, "second name");
    EXPECT_EQ(record(1)->connection->connectedTime, 1000);

    c.state = kLoggedIn;
    c.serverMajor = 6;
    report(c);
    report(device(c, 7, kInUse, 1));
    ttyBound(1, 7, "ttyACM0");
    ASSERT_NE(record(1), nullptr);
    EXPECT_EQ(record(1)->connection->state, kLoggedIn);
    EXPECT_EQ(record(1)->connection->serverMajor, 6);
    EXPECT_EQ(record(1)->devices.size(), 1u);
    EXPECT_EQ(own.recordCount(), 1u);

    c.state = kClosed;
    report(c);
    EXPECT_EQ(record(1), nullptr);
    EXPECT_EQ(own.recordCount(), 0u);
    // A device report after the close finds no record.
    report(device(c, 8, kFree));
    EXPECT_EQ(own.recordCount(), 0u);
}

TEST_F(ServerTableTest, ClosingPurgesThatConnectionsEntriesFromTheDeviceLists)
{
    for (const QualifiedAddressPayload& e : {entry(5, 1), entry(6, 1), entry(5, 2)})
        own.table.deferDevice(e);
    for (const QualifiedAddressPayload& e : {entry(6, 3), entry(5, 3)})
        own.table.noteKickedOff(e);
    AddressConnIdStringPayload password;
    password.connectionId = 5;
    password.string = "secret";
    own.table.setPendingPassword(password.address, password.connectionId, password.string);
    password.connectionId = 6;
    own.table.setPendingPassword(password.address, password.connectionId, password.string);

    // A live report purges nothing.
    report(connection(5, kConnected));
    EXPECT_EQ(own.table.deferredDevices().size(), 3u);

    // Closed with a record, and closed again without one: both purge.
    report(connection(5, kClosed));
    EXPECT_EQ(own.table.deferredDevices(), (std::list<QualifiedAddressPayload>{entry(6, 1)}));
    EXPECT_EQ(own.table.kickedOffDevices(), (std::list<QualifiedAddressPayload>{entry(6, 3)}));
    ASSERT_EQ(own.table.pendingPasswords().size(), 1u);
    EXPECT_EQ(own.table.pendingPasswords().front().connectionId, 6);

    report(connection(6, kClosed));
    EXPECT_TRUE(own.table.deferredDevices().empty());
    EXPECT_TRUE(own.table.kickedOffDevices().empty());
    EXPECT_TRUE(own.table.pendingPasswords().empty());
    EXPECT_EQ(own.recordCount(), 0u);
}

TEST_F(ServerTableTest, OnlyConnectingOrConnectedStatesKeepARecord)
{
    // Bits 1 or 4 make a live state; anything else removes or creates nothing.
    const struct {
        // The live bits decide even when others are set: closed together with connected still
        // counts as live, while the hello bit without the connected bit does not.
        std::int32_t state;
        bool live;
    } cases[] = {{kConnecting, true},
                 {kConnected, true},
                 {kLoggedIn, true},
                 {kClosed, false},
                 {0, false},
                 {ConnectionEvent::STATE_HELLO_HANDLED, false},
                 {kClosed | kConnected, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        report(connection(3, c.state));
        EXPECT_EQ(record(3) != nullptr, c.live);
        // Takes the record away again, so that a live case cannot pass on a record left by the
        // case before it.
        report(connection(3, kClosed));
    }
}

// ---- devices ----

TEST_F(ServerTableTest, DeviceReportBeforeTheConnectionsFirstReportIsDropped)
{
    const ConnectionEvent c = connection(2, kLoggedIn);
    report(device(c, 4, kFree));
    EXPECT_EQ(own.recordCount(), 0u);
    report(c);
    EXPECT_TRUE(addresses(2).empty());
}

TEST_F(ServerTableTest, DevicesAreAddedNewestFirstChangedInPlaceAndRemovedAtStateZero)
{
    const ConnectionEvent c = connection(1, kLoggedIn);
    report(c);
    report(device(c, 10, kFree, 0, "A"));
    report(device(c, 11, kFree, 0, "B"));
    report(device(c, 12, kFree, 0, "C"));
    EXPECT_EQ(addresses(1), (std::vector<std::uint32_t>{12, 11, 10}));

    // A new report of a known device replaces every field and keeps its place.
    DeviceEvent changed = device(c, 11, kInUse, 2, "B renamed");
    changed.nickname = "Scanner";
    changed.deviceSerial = "XYZ";
    report(changed);
    EXPECT_EQ(addresses(1), (std::vector<std::uint32_t>{12, 11, 10}));
    const DeviceEvent stored = *record(1)->devices.find(11);
    EXPECT_EQ(stored.product, "B renamed");
    EXPECT_EQ(stored.nickname, "Scanner");
    EXPECT_EQ(stored.deviceSerial, "XYZ");
    EXPECT_EQ(stored.state, kInUse);
    EXPECT_EQ(stored.clientId, "alice");

    report(device(c, 11, kGone));
    EXPECT_EQ(addresses(1), (std::vector<std::uint32_t>{12, 10}));
    // Gone twice, or gone without ever being there: nothing changes.
    report(device(c, 11, kGone));
    report(device(c, 99, kGone));
    EXPECT_EQ(addresses(1), (std::vector<std::uint32_t>{12, 10}));
}

// A server decides how many records it sends: beyond the limit a new device
// is dropped (one log line per connection), while known ones still change and
// a freed place takes a new device again.
TEST_F(ServerTableTest, RecordsOfOneServerStopAtTheLimitWithOneLogLine)
{
    LogCapture log;
    const ConnectionEvent a = connection(1, kLoggedIn, "flood", "hub-flood");
    const ConnectionEvent b = connection(2, kLoggedIn, "calm", "hub-calm");
    report(a);
    report(b);
    const std::uint32_t limit = static_cast<std::uint32_t>(DeviceRecords::kMaxPerServer);
    for (std::uint32_t address = 1; address <= limit + 10; ++address)
        report(device(a, address, kFree));
    ASSERT_EQ(record(1)->devices.size(), DeviceRecords::kMaxPerServer);
    EXPECT_FALSE(record(1)->devices.find(limit + 1).has_value());
    EXPECT_EQ(log.countContaining("reports more than 4096 devices"), 1u);

    report(device(a, 7, kInUse, 2, "changed"));
    EXPECT_EQ(record(1)->devices.find(7)->product, "changed");
    report(device(a, 7, kGone));
    report(device(a, limit + 1, kFree));
    EXPECT_TRUE(record(1)->devices.find(limit + 1).has_value());
    EXPECT_EQ(addresses(1).front(), limit + 1);

    // The other server is not held to the first one's count.
    report(device(b, 1, kFree));
    EXPECT_EQ(addresses(2), (std::vector<std::uint32_t>{1}));
    // A new connection of the same server starts afresh, and logs again.
    report(connection(1, kClosed));
    report(a);
    for (std::uint32_t address = 1; address <= limit + 1; ++address)
        report(device(a, address, kFree));
    EXPECT_EQ(log.countContaining("reports more than 4096 devices"), 2u);
}

TEST_F(ServerTableTest, TwoConnectionsKeepTheirDevicesApart)
{
    const ConnectionEvent a = connection(1, kLoggedIn, "a", "hub-a");
    const ConnectionEvent b = connection(2, kLoggedIn, "b", "hub-b");
    report(a);
    report(b);
    // Both devices have address 7, and only their serials tell them apart, so a look-up that
    // ignored the connection id would show in the result.
    DeviceEvent onA = device(a, 7, kFree, 0, "on a");
    onA.deviceSerial = "SER-A";
    DeviceEvent onB = device(b, 7, kFree, 0, "on b");
    onB.deviceSerial = "SER-B";
    report(onA);
    report(onB);
    report(device(b, 8, kFree));

    EXPECT_EQ(addresses(1), (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(addresses(2), (std::vector<std::uint32_t>{8, 7}));

    // The same address on the other server is another device.
    report(device(b, 7, kGone));
    EXPECT_EQ(addresses(1), (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(addresses(2), (std::vector<std::uint32_t>{8}));

    std::uint16_t vendor = 0, product = 0;
    bool found = false;
    EXPECT_EQ(own.table.lookupDeviceSerial(1, 7, vendor, product, found), "SER-A");
    EXPECT_TRUE(found);
    // found is still true from the look-up before, so this also checks that a miss sets it to
    // false.
    EXPECT_EQ(own.table.lookupDeviceSerial(2, 7, vendor, product, found), "");
    EXPECT_FALSE(found);

    // Closing one server leaves the other's devices alone.
    report(connection(1, kClosed));
    EXPECT_EQ(record(1), nullptr);
    EXPECT_EQ(addresses(2), (std::vector<std::uint32_t>{8}));
}

TEST_F(ServerTableTest, TtyNamesAreAppendedAndGoWhenTheDeviceIsFreeOrGone)
{
    const ConnectionEvent c = connection(1, kLoggedIn);
    report(c);
    report(device(c, 5, kInUse, 1));
    report(device(c, 6, kInUse, 1));
    ttyBound(1, 5, "ttyACM0");
    ttyBound(1, 5, "ttyACM1");
    ttyBound(1, 6, "ttyUSB0");
    ttyBound(9, 5, "ttyNobody"); // no such connection: ignored
    ASSERT_NE(record(1), nullptr);
    EXPECT_EQ(record(1)->osDeviceNames.at(5), "ttyACM0,ttyACM1");
    EXPECT_EQ(record(1)->osDeviceNames.at(6), "ttyUSB0");
    EXPECT_EQ(own.recordCount(), 1u);

    // Still in use: the names stay.
    report(device(c, 5, kInUse, 1));
    EXPECT_EQ(record(1)->osDeviceNames.count(5), 1u);
    // Free: the name goes. Gone: likewise.
    report(device(c, 5, kFree));
    EXPECT_EQ(record(1)->osDeviceNames.count(5), 0u);
    report(device(c, 6, kGone));
    EXPECT_TRUE(record(1)->osDeviceNames.empty());
}

// ---- deferred uses ----

TEST_F(ServerTableTest, DeferredDeviceReportedInUseLeavesTheListWithoutAUse)
{
    EventRecorder uses({EVENT_USE_DEVICE});
    const ConnectionEvent c = connection(1, kLoggedIn);
    report(c);
    for (const QualifiedAddressPayload& e : {entry(1, 4), entry(1, 5)})
        own.table.deferDevice(e);
    report(device(c, 4, kInUse, 2));
    EXPECT_EQ(own.table.deferredDevices(), (std::list<QualifiedAddressPayload>{entry(1, 5)}));
    EXPECT_EQ(uses.size(), 0u);
}

TEST_F(ServerTableTest, DeferredDeviceReportedFreeIsUsedOnceAndLeavesTheList)
{
    EventRecorder uses({EVENT_USE_DEVICE});
    const ConnectionEvent c = connection(3, kLoggedIn);
    const ConnectionEvent other = connection(4, kLoggedIn);
    report(c);
    report(other);
    for (const QualifiedAddressPayload& e : {entry(4, 9), entry(3, 9)})
        own.table.deferDevice(e);
    report(device(c, 9, kFree));
    EXPECT_EQ(devicesOf(uses, EVENT_USE_DEVICE), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{3, 9}}));
    EXPECT_EQ(own.table.deferredDevices(), (std::list<QualifiedAddressPayload>{entry(4, 9)}));

    // A second free report uses nothing more.
    report(device(c, 9, kFree));
    EXPECT_EQ(uses.size(), 1u);
    // A free device that was never deferred is not used.
    report(device(c, 10, kFree));
    EXPECT_EQ(uses.size(), 1u);
}

TEST_F(ServerTableTest, AutoUseDecisionRunsUnderTheLockAndTakesPrecedenceOverTheDeferredUse)
{
    EventRecorder uses({EVENT_USE_DEVICE});
    std::vector<std::uint32_t> decided;
    bool lockHeld = false;
    own.table.setAutoUseDecision([&](const DeviceEvent& d, const ConnectionEvent& server) {
        // Another thread finds the lock taken.
        std::thread([&] {
            if (!own.table.hold(std::try_to_lock).owns_lock())
                lockHeld = true;
        }).join();
        decided.push_back(d.address);
        EXPECT_EQ(server.connectionId, 1);
        return d.address == 9;
    });
    const ConnectionEvent c = connection(1, kLoggedIn);
    report(c);
    for (const QualifiedAddressPayload& e : {entry(1, 9), entry(1, 10)})
        own.table.deferDevice(e);

    report(device(c, 9, kFree));   // a rule took it: the deferred entry stays
    report(device(c, 10, kFree));  // no rule: the deferred use happens
    report(device(c, 11, kInUse)); // in use: no decision
    EXPECT_TRUE(lockHeld);
    EXPECT_EQ(decided, (std::vector<std::uint32_t>{9, 10}));
    EXPECT_EQ(devicesOf(uses, EVENT_USE_DEVICE), (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 10}}));
    EXPECT_EQ(own.table.deferredDevices(), (std::list<QualifiedAddressPayload>{entry(1, 9)}));
}

// ---- stop using all ----

TEST_F(ServerTableTest, StopUsingAllLocalStopsOnlyThisClientsDevices)
{
    EventRecorder stops({EVENT_PERFORM_STOP_USING_DEVICE});
    const ConnectionEvent a = connection(1, kLoggedIn);
    const ConnectionEvent b = connection(2, kLoggedIn);
    report(a);
    report(b);
    // "Ours" means that the bound uuid equals the uuid of the device's own connection: bytes of
    // 0xA1 for connection 1 and 0xA2 for connection 2. Another client's device has bytes of 0x55.
    report(device(a, 1, kInUse, 1)); // ours
    report(device(a, 2, kInUse, 2)); // another client's
    report(device(a, 3, kFree, 0));  // nobody's
    report(device(b, 4, kInUse, 1)); // ours, on the other server
    // In use by some client but flag 1 clear: not taken.
    DeviceEvent odd = device(b, 5, 2, 1);
    // Its bound uuid is this client's, as with device 4. Only the state keeps it out: 2 has the
    // in-use bit but not bit 1.
    report(odd);

    queueEvent(EVENT_STOP_USING_ALL_LOCAL);
    TestEventLoop::pumpEvents();
    auto got = devicesOf(stops, EVENT_PERFORM_STOP_USING_DEVICE);
    // Sorted so that the test does not depend on the order in which the servers are visited.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 1}, {2, 4}}));
    // Unlike the state events, this request ends at the table: its handler does not call Skip.
    EXPECT_EQ(std::count(skippedIds.begin(), skippedIds.end(), EVENT_STOP_USING_ALL_LOCAL), 0);
}

// Three servers with the same three device addresses each, so that a stop can be traced to its
// server only through the connection id. The hosts cover mixed case, an IPv6 address with colons
// of its own, and a server that also has a rendezvous id and pin.
class StopUsingAllTest : public ServerTableTest {
protected:
    void SetUp() override
    {
        ConnectionEvent a = connection(1, kLoggedIn, "a", "hub1", "Hub1.Example", 7575);
        ConnectionEvent b = connection(2, kLoggedIn, "b", "hub2", "::1", 7574);
        ConnectionEvent c = connection(3, kLoggedIn, "c", "", "198.51.100.4", 7575);
        // Gives neighbouring bytes different values (1, 14, 27 and so on, cut to eight bits), so
        // that a shifted or shortened id would not compare equal.
        for (std::size_t i = 0; i < c.skyReachId.size(); ++i)
            c.skyReachId[i] = static_cast<std::uint8_t>(i * 13 + 1);
        c.skyReachPin = {0x12, 0x34, 0x56, 0x78};
        // Copied after the id and the pin are set; the rendezvous text is built from this copy and
        // has to match the reported server.
        skyReachServer = c;
        for (const ConnectionEvent* s : {&a, &b, &c}) {
            report(*s);
            report(device(*s, 1, kInUse, 1)); // ours
            report(device(*s, 2, kInUse, 2)); // another client's
            report(device(*s, 3, kFree));     // nobody's
        }
    }

    // Sends one stop request and returns the (connection id, address) pairs it led to. The
    // recorder lives for this call alone, so stops from an earlier request are not counted.
    std::set<std::pair<std::uint16_t, std::uint32_t>> stopsFor(const wxString& designation)
    {
        EventRecorder stops({EVENT_PERFORM_STOP_USING_DEVICE});
        StringPayload p;
        p.string = designation;
        queuePayload(EVENT_STOP_USING_ALL, p);
        TestEventLoop::pumpEvents();
        auto got = devicesOf(stops, EVENT_PERFORM_STOP_USING_DEVICE);
        // Checked on the list, because the set returned below would hide a device that was stopped
        // twice.
        EXPECT_EQ(got.size(), std::set(got.begin(), got.end()).size()) << "one stop per device";
        return {got.begin(), got.end()};
    }

    // The full set of stops for the given servers, with the addresses 1 to 3 from SetUp: allOf({1,
    // 3}) holds six pairs. It lists free devices and those of other clients too, since a
    // designation does not look at who uses a device.
    static std::set<std::pair<std::uint16_t, std::uint32_t>> allOf(std::initializer_list<std::uint16_t> ids)
    {
        std::set<std::pair<std::uint16_t, std::uint32_t>> out;
        for (std::uint16_t id : ids) {
            for (std::uint32_t address : {1u, 2u, 3u})
                out.emplace(id, address);
        }
        return out;
    }

    wxString skyReachText(const ConnectionEvent& server)
    {
        char id[40];
        char pin[40];
        std::size_t idSize = sizeof id, pinSize = sizeof pin;
        EXPECT_TRUE(encodeBase58Id(id, idSize, server.skyReachId.data()));
        EXPECT_TRUE(encodeBase58Pin(pin, pinSize, server.skyReachPin.data()));
        // Joins id and pin with the '-' that a rendezvous address has between them. The %s relies
        // on both encoders ending their text with a zero.
        return wxString::Format("%s-%s", id, pin);
    }

    ConnectionEvent skyReachServer;
};

TEST_F(StopUsingAllTest, DesignationsSelectServersAndEveryDeviceOfThemWhoeverUsesIt)
{
    const wxString rendezvous = skyReachText(skyReachServer);
    ASSERT_TRUE(isSkyReachAddress(rendezvous.ToStdString()));
    // The last character is swapped for another base58 digit, so the text keeps its valid form and
    // differs in the pin alone. The check for 'z' makes sure that it really changes.
    wxString wrongPin = rendezvous;
    wrongPin.Last() = wrongPin.Last() == 'z' ? 'y' : 'z';
    wxString badDigit = rendezvous;
    badDigit[0] = '0'; // not a base58 digit

    // A host alone is compared without regard to case, but host and port together must match
    // exactly. The port is what follows the last colon, so "::1:7574" gives host "::1" and port
    // 7574. "hub2" finds nothing because it is the hostname of server 2, whose host is "::1". An
    // empty expected set means that no stop may be queued.
    const struct {
        const char* what;
        wxString designation;
        std::set<std::pair<std::uint16_t, std::uint32_t>> expected;
    } cases[] = {
        {"empty: every server", "", allOf({1, 2, 3})},
        {"host ignoring case", "hub1.example", allOf({1})},
        {"host with port, exact case", "Hub1.Example:7575", allOf({1})},
        {"host with port, other case", "hub1.example:7575", {}},
        {"host with another port", "Hub1.Example:7576", {}},
        {"port not a number", "Hub1.Example:75x", {}},
        {"empty port", "Hub1.Example:", {}},
        {"IPv6 host split at the last colon", "::1:7574", allOf({2})},
        {"a host name is not a host", "hub2", {}},
        {"unknown host", "203.0.113.1", {}},
        {"rendezvous address", rendezvous, allOf({3})},
        {"rendezvous address with another pin", wrongPin, {}},
        {"rendezvous address with a bad digit", badDigit, {}},
    };
    // The cases can share one set-up: a request only queues stop events, and the devices stay in
    // the table for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(stopsFor(c.designation), c.expected);
    }
    EXPECT_EQ(std::count(skippedIds.begin(), skippedIds.end(), EVENT_STOP_USING_ALL), 0);
}

TEST_F(StopUsingAllTest, RendezvousDesignationOfNonAsciiTextMatchesNothing)
{
    // 21 characters with one '-' and an 'é': a rendezvous form that decodes to nothing.
    EXPECT_EQ(stopsFor(wxString::FromUTF8("\xC3\xA9"
                                          "bcdefghij-kmnopqrstu")),
              (std::set<std::pair<std::uint16_t, std::uint32_t>>{}));
    // A host text with non-ASCII characters is compared as a host.
    ConnectionEvent d = connection(4, kLoggedIn, "d", "h", wxString::FromUTF8("h\xC3\xB6st-\xC3\xA9"), 7575);
    report(d);
    // The device is free and still expected to be stopped. The host contains a '-' as well, but it
    // must not be taken for a rendezvous address because of that.
    report(device(d, 1, kFree));
    EXPECT_EQ(stopsFor(wxString::FromUTF8("h\xC3\xB6st-\xC3\xA9")),
              (std::set<std::pair<std::uint16_t, std::uint32_t>>{{4, 1}}));
}

TEST_F(StopUsingAllTest, WithoutAStringPayloadNothingIsStopped)
{
    EventRecorder stops({EVENT_PERFORM_STOP_USING_DEVICE});
    LogCapture log;
    // One request without a payload and one with a payload of another type. Neither may be read as
    // an empty designation, since that would stop the devices of every server.
    queueEvent(EVENT_STOP_USING_ALL);
    queuePayload(EVENT_STOP_USING_ALL, entry(1, 1));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(stops.size(), 0u);
}

// ---- payload checks and Skip ----

TEST_F(ServerTableTest, WrongPayloadsAreIgnoredAndSharedIdsStillReachTheOtherHandlers)
{
    LogCapture log;
    report(connection(1, kLoggedIn));
    skippedIds.clear();

    StringPayload wrong;
    wrong.string = "x";
    queuePayload(EVENT_CONNECTION_STATE, wrong);
    queuePayload(EVENT_DEVICE_STATE, wrong);
    queuePayload(EVENT_OS_TTY_DEVICE_BOUND, wrong);
    queueEvent(EVENT_DEVICE_STATE);
    TestEventLoop::pumpEvents();

    EXPECT_EQ(own.recordCount(), 1u);
    EXPECT_TRUE(record(1)->devices.empty());
    EXPECT_EQ(skippedIds, (std::vector<int>{EVENT_CONNECTION_STATE, EVENT_DEVICE_STATE, EVENT_OS_TTY_DEVICE_BOUND,
                                            EVENT_DEVICE_STATE}));

    // The good paths skip too.
    skippedIds.clear();
    const ConnectionEvent c = connection(1, kLoggedIn);
    report(c);
    report(device(c, 1, kFree));
    ttyBound(1, 1, "ttyS0");
    EXPECT_EQ(skippedIds, (std::vector<int>{EVENT_CONNECTION_STATE, EVENT_DEVICE_STATE, EVENT_OS_TTY_DEVICE_BOUND}));
}

// ---- look-ups ----

TEST_F(ServerTableTest, LookUpsFindTheDeviceOrLeaveTheOutputsAlone)
{
    const ConnectionEvent c = connection(1, kLoggedIn, "office", "Hub1");
    report(c);
    DeviceEvent d = device(c, 5, kInUse, 1);
    d.deviceSerial = "A1B2";
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    // The parent hub fields get different values, so outputs mixed up between address, prefix and
    // port would be noticed.
    d.parentHubAddress = 77;
    d.parentHubContainerID.fill(0x42);
    d.parentHubContainerIDPrefix = 3;
    d.parentHubPort = 4;
    report(d);

    std::uint16_t vendor = 1, product = 2;
    bool found = false;
    EXPECT_EQ(own.table.lookupDeviceSerial(1, 5, vendor, product, found), "A1B2");
    EXPECT_TRUE(found);
    EXPECT_EQ(vendor, 0x1234);
    EXPECT_EQ(product, 0x5678);

    // Set back to values that differ from the stored ids, so that a write during the failed
    // look-up would show.
    vendor = 1;
    product = 2;
    EXPECT_EQ(own.table.lookupDeviceSerial(1, 6, vendor, product, found), "");
    EXPECT_FALSE(found);
    EXPECT_EQ(vendor, 1);
    EXPECT_EQ(product, 2);

    std::uint32_t hub = 0;
    std::array<std::uint8_t, 16> container{};
    std::uint8_t prefix = 0, port = 0;
    own.table.lookupDeviceParentHub(1, 5, hub, container, prefix, port, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(hub, 77u);
    EXPECT_EQ(container, d.parentHubContainerID);
    EXPECT_EQ(prefix, 3);
    EXPECT_EQ(port, 4);

    hub = 9;
    // Misses because connection 2 has no record, where the look-up above missed on the address.
    // The 9 in hub must survive.
    own.table.lookupDeviceParentHub(2, 5, hub, container, prefix, port, found);
    EXPECT_FALSE(found);
    EXPECT_EQ(hub, 9u);

    std::uint16_t id = 0;
    EXPECT_TRUE(own.table.findConnectionByHostname("hUB1", id));
    EXPECT_EQ(id, 1);
    // The case is ignored, but the whole name has to match: neither a leading part nor a trailing
    // blank is accepted.
    EXPECT_FALSE(own.table.findConnectionByHostname("Hub", id));
    EXPECT_FALSE(own.table.findConnectionByHostname("Hub1 ", id));

    DeviceEvent copy;
    ConnectionEvent server;
    // The server snapshot is an optional extra output; the two calls below leave it out. They
    // cover an unknown address on a known connection and an unknown connection.
    EXPECT_TRUE(own.table.copyDevice(1, 5, copy, &server));
    EXPECT_EQ(copy.deviceSerial, "A1B2");
    EXPECT_EQ(server.hostname, "Hub1");
    EXPECT_FALSE(own.table.copyDevice(1, 6, copy));
    EXPECT_FALSE(own.table.copyDevice(2, 5, copy));
}

// ---- the application's wiring ----

TEST_F(ServerTableTest, ApplicationHandlersFillItsOwnTable)
{
    LocalApplication app(&TestEventLoop::app());

    const ConnectionEvent c = connection(4, kConnected);
    wxThreadEvent stateEvent(wxEVT_THREAD, EVENT_CONNECTION_STATE);
    stateEvent.SetPayload(c);
    app.getServerTable()->handleConnectionState(stateEvent);
    wxThreadEvent deviceEvent(wxEVT_THREAD, EVENT_DEVICE_STATE);
    deviceEvent.SetPayload(device(c, 3, kFree));
    app.getServerTable()->handleDeviceState(deviceEvent);

    app.getServerTable()->readTable([](const ConnectionStateMap& records) {
        ASSERT_EQ(records.count(4), 1u);
        EXPECT_EQ(records.at(4)->devices.size(), 1u);
    });
    EXPECT_EQ(own.recordCount(), 0u);
    // The bridge's look-ups read that same table.
    ApplicationBridgeHost host(app);
    std::uint16_t idVendor = 0, idProduct = 0;
    bool found = false;
    host.lookupDeviceSerial(4, 3, idVendor, idProduct, found);
    EXPECT_TRUE(found);

    // Server texts in the server key pass the settings-key sanitiser.
    EXPECT_EQ(app.getQualifiedServerName("n", "a/b\\c", ""), "a_b_c");
    EXPECT_EQ(app.getQualifiedServerName("n", "..", ""), "__");
    app.setServerKeyQualifiers(true, true);
    EXPECT_EQ(app.getQualifiedServerName("..", "s", "../eth0"), "__|.._eth0");
    ConnectionEvent onInterface = c;
    onInterface.interfaceName = "eth0";
    EXPECT_EQ(app.getServerTable()->serverKey(onInterface), "office|eth0");
}

} // namespace
