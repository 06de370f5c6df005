// The bridge's platform-neutral core: the handler table and its warnings,
// message tracing, the local answer to one SET_FEATURE form, routing to the
// owning connection with the version-dependent type rewrites (over real
// connections to fake servers of the versions concerned), the local
// address table, the lost-connection clean-up, the hub-login answer, the
// stop request and the bindings of its thread events.

#include "driver/ClientDriverCore.h"
#include "base/ByteWriter.h"
#include "connection/BridgeSlot.h"
#include "connection/ConnectionManager.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/TCPTransport.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LookupStateChangePayload.h"
#include "events/SetDebugLevelPayload.h"
#include "lookup/StandardLookupServices.h"
#include "support/ClientDriverCoreInternals.h"
#include "support/FakeServer.h"
#include "support/TestApplication.h"
#include "support/TestBridgeHost.h"
#include "support/TestEventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The core with a platform part that only counts.
class CoreBridge : public ClientDriverCore {
public:
    using ClientDriverCore::ClientDriverCore;
    // Starts no thread, so the entries the core queues stay there until the test itself takes
    // them.
    bool start(Application*) override { return true; }
    void stop() override { ++stops; }
    void handleSetDriverDebugLevel(wxThreadEvent&) override { ++debugSwitches; }
    void handlePlatformMsg(MessagePtr msg, std::uint16_t connectionId) override
    {
        // Read before the call below, because std::move gives the message away.
        platformTypes.push_back(msg->type());
        ClientDriverCore::handlePlatformMsg(std::move(msg), connectionId);
    }
    int stops = 0;
    int debugSwitches = 0;
    std::vector<int> platformTypes;
};

// Builds a message as the kernel side or a server would hand it over. The payload length goes into
// the header first, since allocateMessage sees nothing else to size the payload by; the bytes are
// copied in afterwards.
MessagePtr message(std::uint8_t type, std::uint32_t address, const Bytes& payload = {}, std::uint32_t requestId = 0)
{
    ProtocolMessage::Header h;
    h.type = type;
    h.address = address;
    h.requestId = requestId;
    // Not zero, so that a test can tell a timeout that was carried along (3000 at the fake server)
    // from one that was cleared (0 in the local answer).
    h.timeout = 3000;
    h.payloadLength = static_cast<std::uint32_t>(payload.size());
    MessagePtr m = allocateMessage(h);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!payload.empty())
        std::memcpy(m->payload().data(), payload.data(), payload.size());
    return m;
}

// Control payload of 16 bytes: two 32-bit words left at zero, then the eight setup bytes from
// offset 8. A payload of 12 bytes therefore holds only half a setup packet.
Bytes ctrlPayload(const std::array<std::uint8_t, 8>& setup)
{
    ByteWriter w;
    w.u32le(0).u32le(0).bytes(setup.data(), 8);
    return w.take();
}

// Setup packet with its 16-bit fields in little-endian order: request type 0x01 (an interface),
// request 3 (SET_FEATURE), value 0, index 0x0100, length 0. The near misses used in the tests
// change one field each, the index to 0 or the request type to 0.
constexpr std::array<std::uint8_t, 8> kLocalSetFeature = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00};

// Only queues the event. The bridge sees it when the test pumps the event loop, so several states
// can be lined up and are then handled in the order they were queued.
void queueConnectionState(std::uint16_t connectionId, std::int32_t state)
{
    ConnectionEvent c;
    c.connectionId = connectionId;
    c.state = state;
    queuePayload(EVENT_CONNECTION_STATE, c);
}

// The test thread plays the transmit thread here: what the core puts into its send queue is
// fetched with take(), which blocks when nothing is there. A test must therefore know that an
// entry is due before it takes one.
class ClientDriverCoreTest : public EventLoopTest {
protected:
    // Takes one entry; a marker put behind it shows the queue held nothing else.
    ClientDriverCore::TxEntry take() { return core.driverTxBlockingTake(); }
    // The marker also keeps the blocking take from hanging on an empty queue. The address 0xabc
    // tells it from any other quit message. When something else was queued, that entry is
    // consumed, the result is false and the marker stays behind in the queue.
    bool queueIsEmpty()
    {
        core.driverTxPut(message(MSG_DRIVER_QUIT, 0xabc), 0);
        ClientDriverCore::TxEntry e = take();
        const bool marker = e.message && e.message->type() == MSG_DRIVER_QUIT && e.message->address() == 0xabc;
        e.message.reset();
        return marker;
    }

    // Declared before the core, which is constructed on it, so that it is also destroyed after the
    // core.
    TestBridgeHost host;
    CoreBridge core{host};
    LogCapture log;
};

TEST_F(ClientDriverCoreTest, HandlerTableHasTheNineteenDriverTypes)
{
    const std::set<int> expected = {4, 6, 13, 18, 20, 22, 26, 28, 30, 33, 35, 36, 50, 51, 53, 59, 70, 72, 74};
    std::set<int> found;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
    // end. Comparing the whole set catches an extra handler as well as a missing one.
    for (int t = 0; t < 256; ++t)
        if (ClientDriverCoreInternals::handlerFor(core, static_cast<std::uint8_t>(t)))
            found.insert(t);
    EXPECT_EQ(found, expected);
}

TEST_F(ClientDriverCoreTest, TypesWithoutHandlerAreWarnedAboutAndFreed)
{
    // None of the three is in the handler table; 0 and 255 are the two ends of the type's range.
    for (int type : {0, 5, 255}) {
        core.handleDriverRxMsg(message(static_cast<std::uint8_t>(type), 1), 1);
        EXPECT_EQ(
            log.countContaining(wxString::Format("ClientDriver no handler function for msg %d", type), wxLOG_Warning),
            1u);
    }
    EXPECT_TRUE(queueIsEmpty());
    core.handleDriverRxMsg(nullptr, 1); // nothing to dispatch
}

// Runs the same two messages with tracing off and then on. The exact count of one after the second
// round covers the first round too: a line that was logged late would make it two.
TEST_F(ClientDriverCoreTest, TraceLinesFollowTheSwitch)
{
    core.handleDriverRxMsg(message(MSG_BULK_INT_TRANSFER, 7), 1);
    core.driverTxPut(message(MSG_CTRL_TRANSFER_ACK, 7), 1);
    take();
    EXPECT_EQ(log.countContaining("d->u:"), 0u);
    EXPECT_EQ(log.countContaining("u->d:"), 0u);

    host.trace = true;
    core.handleDriverRxMsg(message(MSG_BULK_INT_TRANSFER, 7), 1);
    core.driverTxPut(message(MSG_CTRL_TRANSFER_ACK, 7), 1);
    take();
    TestEventLoop::pumpEvents();
    // The line shows the type in decimal and then the address: 18 has an entry in the handler
    // table, while 24, which is hexadecimal 18, has none and would only have been warned about.
    EXPECT_EQ(log.countContaining("d->u:18 07", wxLOG_Message), 1u);
    EXPECT_EQ(log.countContaining("u->d:14 07", wxLOG_Message), 1u);
    // A type without a handler is warned about, not traced.
    core.handleDriverRxMsg(message(0, 7), 1);
    EXPECT_EQ(log.countContaining("d->u:00"), 0u);
}

TEST_F(ClientDriverCoreTest, OneSetFeatureFormIsAnsweredLocally)
{
    // The request goes in on connection 3 with id 321, and the answer must carry both, since they
    // are what ties it to the waiting request.
    core.handleDriverRxMsg(message(MSG_CTRL_TRANSFER, 9, ctrlPayload(kLocalSetFeature), 321), 3);
    ClientDriverCore::TxEntry e = take();
    ASSERT_TRUE(e.message);
    EXPECT_EQ(e.connectionId, 3);
    EXPECT_EQ(e.message->type(), MSG_CTRL_TRANSFER_ACK);
    EXPECT_EQ(e.message->requestId(), 321u);
    EXPECT_EQ(e.message->address(), 9u);
    EXPECT_EQ(e.message->timeout(), 0u);
    // The answer's payload starts with the setup packet and ends with eight zero bytes, whereas
    // the request had its eight zero bytes in front. Both are 16 bytes long.
    const Bytes expected = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(e.message->payload().begin(), e.message->payload().end()), expected);
    e.message.reset();
    // Other forms go to the server (here: there is none, so nothing comes back).
    core.handleDriverRxMsg(message(MSG_CTRL_TRANSFER, 9, ctrlPayload({0x01, 0x03, 0, 0, 0, 0, 0, 0})), 3);
    core.handleDriverRxMsg(message(MSG_CTRL_TRANSFER, 9, ctrlPayload({0x00, 0x03, 0, 0, 0, 1, 0, 0})), 3);
    // With 12 bytes the setup packet is cut off after its fourth byte, so the form cannot be
    // recognised and the message must not be answered here.
    core.handleDriverRxMsg(message(MSG_CTRL_TRANSFER, 9, Bytes(12, 0)), 3);
    EXPECT_TRUE(queueIsEmpty());
}

TEST_F(ClientDriverCoreTest, LocalAddressesAreHandedOutFromFourAndKeptPerPair)
{
    // The key is the pair of server-side address and connection id. Asking again for (100, 1)
    // gives 4 as before and uses up no number, which is why (100, 2) gets 6 and not 7.
    EXPECT_EQ(core.compressAddress(100, 1), 4);
    EXPECT_EQ(core.compressAddress(101, 1), 5);
    EXPECT_EQ(core.compressAddress(100, 1), 4);
    EXPECT_EQ(core.compressAddress(100, 2), 6); // same address, other server
    // The numbers a server's end frees are handed out again, lowest first.
    EXPECT_EQ(core.addressTable().freeConnection(1), 2u);
    // Connection 1 gave back 4 and 5 while connection 2 still holds 6, so the lowest free number
    // is 4.
    EXPECT_EQ(core.compressAddress(102, 1), 4);
    EXPECT_EQ(core.addressTable().entry(4).address, 102u);
    EXPECT_TRUE(core.addressTable().entry(3).free());
    EXPECT_TRUE(core.addressTable().entry(255).free());
}

TEST_F(ClientDriverCoreTest, AFullAddressTableAnswersZero)
{
    // Numbers run from 4 to 254, which makes 251. The next new pair gets 0, which can stand for
    // failure because it is never handed out as an address.
    for (unsigned i = 0; i < 251; ++i)
        ASSERT_NE(core.compressAddress(1000 + i, 1), 0) << i;
    EXPECT_EQ(core.compressAddress(5000, 1), 0);
    EXPECT_EQ(log.countContaining("Internal error, out of addresses!", wxLOG_Error), 1u);
    EXPECT_EQ(core.compressAddress(1000, 1), 4); // taken pairs still answer
    // Still 251, so the refused pair left no entry behind. Once the connection's numbers are free,
    // that same pair gets 4.
    EXPECT_EQ(core.addressTable().freeConnection(1), 251u);
    EXPECT_EQ(core.compressAddress(5000, 1), 4);
}

TEST_F(ClientDriverCoreTest, LostConnectionDetachesItsDevicesAndFreesItsAddresses)
{
    // The braces hold the device's address and its connection id: two devices belong to connection
    // 1 and one to connection 2.
    core.addBoundDevice({10, 1}, 1);
    core.addBoundDevice({11, 1}, 2);
    core.addBoundDevice({12, 2}, 3);
    // The first two states must queue nothing. If either did, the entries taken below would not be
    // exactly two unbinds and one closed notice.
    queueConnectionState(1, ConnectionEvent::STATE_CONNECTED);
    queueConnectionState(1, ConnectionEvent::STATE_CONNECTING);
    queueConnectionState(1, ConnectionEvent::STATE_CLOSED);
    TestEventLoop::pumpEvents();
    // Collected in a set because the order of the two devices among themselves is left open.
    std::set<std::uint32_t> unbound;
    for (int i = 0; i < 2; ++i) {
        ClientDriverCore::TxEntry e = take();
        ASSERT_TRUE(e.message);
        EXPECT_EQ(e.message->type(), MSG_DEVICE_UNBIND_ACK);
        EXPECT_EQ(e.message->payloadLength(), 0u);
        EXPECT_EQ(e.connectionId, 1);
        unbound.insert(e.message->address());
        e.message.reset();
    }
    EXPECT_EQ(unbound, (std::set<std::uint32_t>{10, 11}));
    ClientDriverCore::TxEntry closed = take();
    ASSERT_TRUE(closed.message);
    // The notice has to come behind the unbinds, so that whoever takes the entries has dealt with
    // the connection's devices before hearing of its end. It carries the connection id in the
    // address field as well.
    EXPECT_EQ(closed.message->type(), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(closed.message->address(), 1u);
    EXPECT_EQ(closed.connectionId, 1);
    closed.message.reset();
    EXPECT_TRUE(queueIsEmpty());
    // Device 12 on connection 2 is untouched by the end of connection 1.
    EXPECT_EQ(core.boundDeviceCount(), 1);

    // A closed connection without devices: only the closed notice.
    queueConnectionState(5, ConnectionEvent::STATE_CLOSED);
    TestEventLoop::pumpEvents();
    ClientDriverCore::TxEntry only = take();
    EXPECT_EQ(only.message->type(), MSG_CONNECTION_CLOSED);
    EXPECT_EQ(only.message->address(), 5u);
    only.message.reset();
    EXPECT_TRUE(queueIsEmpty());
}

// Written without the fixture because the recorder must be bound before the bridge exists, and the
// fixture builds its bridge before the test body runs.
TEST(ClientDriverCoreEvents, ConnectionStateIsPassedOnToTheOtherHandlers)
{
    TestEventLoop::ensureInitialized();
    // Bound before the bridge, so it runs after it, and only when the bridge skips.
    EventRecorder after({EVENT_CONNECTION_STATE});
    TestBridgeHost host;
    CoreBridge core(host);
    queueConnectionState(1, ConnectionEvent::STATE_CONNECTED);
    queueConnectionState(1, ConnectionEvent::STATE_CLOSED);
    queueEvent(EVENT_CONNECTION_STATE); // no payload at all
    TestEventLoop::pumpEvents();
    EXPECT_EQ(after.count(EVENT_CONNECTION_STATE), 3u);
    // Removes the closed notice that the second event made the bridge queue.
    core.driverTxBlockingTake();
    TestEventLoop::discardPendingEvents();
}

// Nothing takes from this queue: answers beyond the bound are dropped with
// one line, while attach, detach and connection-closed entries still go in.
TEST_F(ClientDriverCoreTest, TheSendQueueKeepsItsBoundAndTheControlEntries)
{
    LogCapture log;
    // Ten answers more than the bound, all put by the only thread that could take them. Waiting
    // for room is not switched on, so the surplus is dropped instead of blocking the test.
    for (std::size_t i = 0; i < ClientDriverCore::kMaxQueuedAnswers + 10; ++i)
        core.driverTxPut(message(MSG_BULK_INT_TRANSFER_ACK, 5, {}, static_cast<std::uint32_t>(i)), 1);
    EXPECT_EQ(ClientDriverCoreInternals::queuedAnswers(core), ClientDriverCore::kMaxQueuedAnswers);
    core.driverTxPut(message(MSG_DEVICE_UNBIND_ACK, 5), 1);
    core.driverTxPut(message(MSG_CONNECTION_CLOSED, 1), 1);
    // A null message is accepted by the full queue too, and it serves as the end mark for the loop
    // below, which would otherwise block in its last take.
    core.driverTxPut(nullptr, 0);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining("queue is full", wxLOG_Error), 1u);
    std::size_t taken = 0;
    std::vector<int> last;
    for (;;) {
        ClientDriverCore::TxEntry e = core.driverTxBlockingTake();
        if (!e.message)
            break;
        ++taken;
        // Everything up to the bound is an answer; what comes after it must be the two control
        // entries, in the order they were put.
        if (taken > ClientDriverCore::kMaxQueuedAnswers)
            last.push_back(e.message->type());
        e.message.reset();
    }
    EXPECT_EQ(taken, ClientDriverCore::kMaxQueuedAnswers + 2);
    EXPECT_EQ(last, (std::vector<int>{MSG_DEVICE_UNBIND_ACK, MSG_CONNECTION_CLOSED}));
    EXPECT_EQ(ClientDriverCoreInternals::queuedAnswers(core), 0u);
}

// While a transmit thread takes, a put into a full queue waits for room
// instead of dropping (its server waits for this client meanwhile).
TEST_F(ClientDriverCoreTest, AFullQueueMakesThePutWaitWhileATakerRuns)
{
    // Tells the queue that a taker is running, a part this test plays itself.
    core.setWaitForRoom(true);
    // Fills the queue exactly to the bound. One more put on this thread would wait for ever, as
    // nobody else takes.
    for (std::size_t i = 0; i < ClientDriverCore::kMaxQueuedAnswers; ++i)
        core.driverTxPut(message(MSG_BULK_INT_TRANSFER_ACK, 5), 1);
    std::atomic<bool> put{false};
    std::thread producer([&] {
        core.driverTxPut(message(MSG_BULK_INT_TRANSFER_ACK, 6), 1);
        put.store(true);
    });
    // Has to come before the join, since the producer may be waiting for this very room. The test
    // holds whichever thread is faster: one entry leaves and one enters, so the count ends at the
    // bound again.
    ClientDriverCore::TxEntry first = core.driverTxBlockingTake();
    first.message.reset();
    producer.join();
    EXPECT_TRUE(put.load());
    EXPECT_EQ(ClientDriverCoreInternals::queuedAnswers(core), ClientDriverCore::kMaxQueuedAnswers);
    core.setWaitForRoom(false);
}

TEST_F(ClientDriverCoreTest, HubLoginAnswerSetsTheDriverVersion)
{
    EXPECT_EQ(ClientDriverCoreInternals::driverVersion(core), ClientDriverCore::kUnknownDriverVersion);
    // The version 42 comes from the payload's second byte. The message is used up here and puts
    // nothing into the send queue.
    core.handleDriverRxMsg(message(MSG_HUB_LOGIN_ACK, 0, {0, 42}), 1);
    EXPECT_EQ(ClientDriverCoreInternals::driverVersion(core), 42);
    EXPECT_EQ(log.countContaining("Connected to the Brindlecove Client Driver (Version 42)"), 1u);
    EXPECT_TRUE(queueIsEmpty());
}

TEST_F(ClientDriverCoreTest, PlatformHookGetsType53ButNotType6)
{
    core.handleDriverRxMsg(message(MSG_DRIVER_6, 0), 1);
    core.handleDriverRxMsg(message(MSG_DRIVER_53, 0), 1);
    // Both types have an entry in the handler table, but only 53 is handed on to the platform's
    // virtual function. An exact list shows that 6 did not get there.
    EXPECT_EQ(core.platformTypes, (std::vector<int>{53}));
}

TEST_F(ClientDriverCoreTest, StopRequestUnbindsStopsAndPassesTheStopOn)
{
    EventRecorder rec({EVENT_STOP_CONNECTION_MANAGER});
    SetDebugLevelPayload p;
    p.enabled = true;
    // Queued ahead of the stop on purpose: the stop removes the bindings, and a debug switch
    // handled after it would not arrive.
    queuePayload(EVENT_SET_DRIVER_DEBUG_LEVEL, p);
    queueEvent(EVENT_STOP_DRIVER);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(core.debugSwitches, 1); // the platform's own handler is the one bound
    EXPECT_EQ(core.stops, 1);
    EXPECT_EQ(rec.count(EVENT_STOP_CONNECTION_MANAGER), 1u);
    // Unbound now: a second stop or a debug switch reaches nothing.
    queueEvent(EVENT_STOP_DRIVER);
    queuePayload(EVENT_SET_DRIVER_DEBUG_LEVEL, p);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(core.stops, 1);
    EXPECT_EQ(core.debugSwitches, 1);
    EXPECT_EQ(rec.count(EVENT_STOP_CONNECTION_MANAGER), 1u);
}

TEST(ClientDriverCoreEvents, TenHandlersInTheirOrderAndNoneAfterDestruction)
{
    const std::vector<int> expected = {EVENT_STOP_DRIVER,
                                       EVENT_CONNECTION_STATE,
                                       EVENT_SET_DRIVER_DEBUG_LEVEL,
                                       EVENT_DRIVER_COMMAND,
                                       EVENT_OS_TTY_DEVICE_ADDED,
                                       EVENT_OS_VIDEO_DEVICE_ADDED,
                                       EVENT_OS_DEVICE_ADDED_A,
                                       EVENT_OS_DEVICE_ADDED_B,
                                       EVENT_OS_DEVICE_ADDED_C,
                                       EVENT_OS_AUDIO_CAPTURE_DEVICE_ADDED};
    // Compared as a vector, so the order of the table counts as well as its contents. No bridge is
    // needed to read it.
    std::vector<int> ids;
    for (const auto& b : ClientDriverCoreInternals::eventTable())
        ids.push_back(b.id);
    EXPECT_EQ(ids, expected);

    TestEventLoop::ensureInitialized();
    TestBridgeHost host;
    // Held by pointer so that it can be destroyed before the events are sent. A binding that
    // outlived it would make the pump below call into freed memory.
    auto core = std::make_unique<CoreBridge>(host);
    core.reset();
    // Events for a deleted bridge reach no handler of it.
    for (int id : expected)
        queueEvent(id);
    TestEventLoop::pumpEvents();
}

// ---- routing over real connections ----

struct Version {
    std::uint8_t major, minor, revision;
};

class ClientDriverRoutingTest : public EventLoopTest {
protected:
    ClientDriverRoutingTest()
    {
        // Set before connect() builds the connection manager. With the search for servers off, the
        // connections are just those the test announces, which keeps their ids predictable.
        app.presetBool("/General/AutoFind", false);
        app.presetLong("/Transport/PingInterval", 1);
        app.presetLong("/Transport/PingTimeout", 20);
    }
    ~ClientDriverRoutingTest() override
    {
        // Without these lines the members would go in reverse order of declaration, servers first.
        // Here the bridge goes before the manager it sends through, and the servers stay up until
        // both are gone.
        core.reset();
        manager.reset();
        for (auto& s : servers)
            s->stop();
    }

    // One fake server per version; connection ids 1, 2, ... in that order.
    void connect(const std::vector<Version>& versions)
    {
        ConnectionManager::Options o;
        o.autoFindDefault = false;
        manager = std::make_unique<ConnectionManager>(&app, &bridgeSlot, o, StandardLookupServices());
        // The bridge finds its connections through the host, so the manager is entered there
        // before the bridge is built.
        host.manager = manager.get();
        core = std::make_unique<CoreBridge>(host);
        for (const Version& v : versions) {
            FakeServer::Options so;
            so.hello.major = v.major;
            so.hello.minor = v.minor;
            so.hello.revision = v.revision;
            // Each server needs a serial of its own. The size is read before the push here and
            // after it for the service text, so the first server is "FAKE-1" and "server 1".
            so.hello.serverSerial = "FAKE-" + std::to_string(servers.size() + 1);
            servers.push_back(std::make_unique<FakeServer>(so));
            ASSERT_TRUE(servers.back()->start());
            LookupStateChangePayload p;
            p.transport = new TCPTransport(-1, &app, "127.0.0.1", servers.back()->port(), false);
            p.serviceText = wxString::Format("server %zu", servers.size());
            queuePayload(EVENT_SERVER_FOUND, p);
        }
        // A message routed before its connection is up would be lost, so wait until every server
        // has seen its client become ready.
        ASSERT_TRUE(TestEventLoop::pumpUntil([&] {
            for (auto& s : servers)
                if (s->count(kFakeClientReady) == 0)
                    return false;
            return true;
        }));
    }

    TestApplication app;
    BridgeSlot bridgeSlot;
    TestBridgeHost host;
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<CoreBridge> core;
    std::vector<std::unique_ptr<FakeServer>> servers;
};

// The cases pin both sides of each limit. The isochronous type changes from 3.8.0 on, where a
// higher major settles it: 4.0.0 changes despite its minor 0, and 2.9.9 does not despite its minor
// 9. Type 50 changes for 1.8.1 but not for 1.8.2, 1.9.0 or 2.0.0, nor for 0.9.0, although that is
// a lower version. Type 51 changes for 1.8.7 and no longer for 1.8.8.
TEST_F(ClientDriverRoutingTest, TypesAreRewrittenForTheServersVersionByteByByte)
{
    struct Case {
        Version server;
        std::uint8_t type;
        std::uint8_t sent;
    } cases[] = {
        {{3, 7, 9}, MSG_ISO_TRANSFER, MSG_ISO_TRANSFER},    {{3, 8, 0}, MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_V2},
        {{4, 0, 0}, MSG_ISO_TRANSFER, MSG_ISO_TRANSFER_V2}, {{2, 9, 9}, MSG_ISO_TRANSFER, MSG_ISO_TRANSFER},
        {{1, 8, 1}, MSG_DRIVER_50, MSG_CLEAR_HALT},         {{1, 8, 2}, MSG_DRIVER_50, MSG_DRIVER_50},
        {{1, 9, 0}, MSG_DRIVER_50, MSG_DRIVER_50},          {{2, 0, 0}, MSG_DRIVER_50, MSG_DRIVER_50},
        {{0, 9, 0}, MSG_DRIVER_50, MSG_DRIVER_50},          {{1, 8, 7}, MSG_DRIVER_51, MSG_DRIVER_22},
        {{1, 8, 8}, MSG_DRIVER_51, MSG_DRIVER_51},
    };
    std::vector<Version> versions;
    for (const Case& c : cases)
        versions.push_back(c.server);
    connect(versions);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // Connection ids start at 1 while the servers are indexed from 0, so case i travels over
        // connection i + 1.
        core->handleDriverRxMsg(message(c.type, 7, {1, 2, 3}, 55), static_cast<std::uint16_t>(i + 1));
        // Waits for the type expected on the wire, so a wrong or missing rewrite shows up as a
        // timeout. The checks after it make sure that nothing but the type was changed.
        auto r = servers[i]->waitFor(c.sent, 10s);
        // Cast to int because a stream prints 8-bit integers as characters.
        ASSERT_TRUE(r) << int(c.server.major) << "." << int(c.server.minor) << "." << int(c.server.revision);
        EXPECT_EQ(r->message.address, 7u);
        EXPECT_EQ(r->message.requestId, 55u);
        EXPECT_EQ(r->message.payload, (Bytes{1, 2, 3}));
    }
}

TEST_F(ClientDriverRoutingTest, MessagesGoUnchangedToTheirOwnConnectionOnly)
{
    connect({{6, 0, 2}, {6, 0, 2}});
    core->handleDriverRxMsg(message(MSG_BULK_INT_TRANSFER, 7, Bytes(13, 9), 1), 2);
    core->handleDriverRxMsg(message(MSG_UNLINK, 7, {0x81, 0, 0, 0}, 1), 2);
    // Index 0 instead of 0x0100, so this is not the form the bridge answers itself and it has to
    // reach the server.
    core->handleDriverRxMsg(message(MSG_CTRL_TRANSFER, 7, ctrlPayload({0x01, 0x03, 0, 0, 0, 0, 0, 0}), 2), 2);
    // To a connection that does not exist: freed, nothing sent anywhere.
    core->handleDriverRxMsg(message(MSG_BULK_INT_TRANSFER, 7, Bytes(13, 9), 3), 9);
    core->handleDriverRxMsg(message(MSG_ISO_TRANSFER, 7, Bytes(17, 0), 3), 9);
    ASSERT_TRUE(servers[1]->waitFor(MSG_BULK_INT_TRANSFER, 10s));
    ASSERT_TRUE(servers[1]->waitFor(MSG_UNLINK, 10s));
    auto ctrl = servers[1]->waitFor(MSG_CTRL_TRANSFER, 10s);
    ASSERT_TRUE(ctrl);
    EXPECT_EQ(ctrl->message.timeout, 3000u);
    EXPECT_EQ(servers[0]->count(MSG_BULK_INT_TRANSFER), 0u);
    EXPECT_EQ(servers[1]->count(MSG_BULK_INT_TRANSFER), 1u);
    // Both servers are 6.0.2, so a stray isochronous message would arrive under its rewritten
    // type; that is the one to look for.
    EXPECT_EQ(servers[1]->count(MSG_ISO_TRANSFER_V2), 0u);
}

} // namespace
