// The connection manager with real connections to the fake server: ids,
// duplicate announcements, disconnect requests, suspension, the periodic
// refresh, the look-ups, and the orderly stop (empty, with fifty live
// connections, with one still connecting, with an announcement arriving
// while it runs), each ending with every thread gone.

#include "connection/ConnectionManager.h"
#include "connection/BridgeSlot.h"
#include "connection/LookupService.h"
#include "connection/TCPTransport.h"
#include "events/ConnectionEvent.h"
#include "events/EventBus.h"
#include "events/HostPortPayload.h"
#include "events/LookupStateChangePayload.h"
#include "events/LookupStateControlEvent.h"
#include "events/StringPayload.h"
#include "events/ThreadDelayedEventPoster.h"
#include "lookup/StandardLookupServices.h"
#include "support/FakeServer.h"
#include "support/LoopbackBlackhole.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"
#include "support/ThreadStartRefusal.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Threads of this process, as the kernel lists them.
std::size_t threadCount()
{
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Threads before the test's own. ThreadSanitizer's runtime starts a thread of
// its own at the first thread made: let that happen before counting.
std::size_t baselineThreadCount()
{
    std::thread([] {}).join();
    return threadCount();
}

class ConnectionManagerTest : public EventLoopTest {
protected:
    ConnectionManagerTest()
    {
        // No multicast from the test machine's own network.
        app.presetBool("/General/AutoFind", false);
        // Pings every "second" (50 ms here); no test waits for a ping
        // time-out, so a busy machine's pauses must not cause one.
        app.presetLong("/Transport/PingInterval", 1);
        app.presetLong("/Transport/PingTimeout", 200);
    }

    ~ConnectionManagerTest() override
    {
        if (manager)
            stopManager();
        manager.reset();
        if (server)
            server->stop();
        // The manual list's first scan is a one-shot delay that may outlive a
        // quick stop; it must not reach the next test's manager.
        TestEventLoop::pumpUntil([] { return ThreadDelayedEventPoster::process().pending() == 0; }, 5s);
        TestEventLoop::discardPendingEvents();
    }

    ConnectionManager::Options options() const
    {
        ConnectionManager::Options o;
        o.manualScanDelay = 10ms;
        o.connectionTiming.second = 50ms;
        o.connectionTiming.connectErrorCloseDelay = 300ms;
        o.autoFindDefault = false;
        return o;
    }

    void makeManager(const ConnectionManager::Options& o)
    {
        manager = std::make_unique<ConnectionManager>(&app, &bridgeSlot, o, StandardLookupServices());
    }
    void makeManager() { makeManager(options()); }

    FakeServer& startServer(FakeServer::Options o = {})
    {
        server = std::make_unique<FakeServer>(std::move(o));
        EXPECT_TRUE(server->start()) << server->lastError();
        return *server;
    }

    // A short connect time-out by default, for the tests of connects that fail.
    void announce(const wxString& host, int port, const wxString& text, TCPTransport** made = nullptr,
                  std::chrono::milliseconds connectTimeout = 600ms)
    {
        auto* t = new TCPTransport(-1, &app, host, port, false);
        t->setConnectTimeout(connectTimeout);
        if (made)
            *made = t;
        LookupStateChangePayload p;
        p.transport = t;
        p.serviceText = text;
        queuePayload(EVENT_SERVER_FOUND, p);
    }

    std::vector<ConnectionEvent> reports() const
    {
        std::vector<ConnectionEvent> out;
        for (std::size_t i = 0; i < recorder.size(); ++i) {
            ConnectionEvent e;
            if (recorder.at(i).GetId() == EVENT_CONNECTION_STATE && recorder.payload(i, e))
                out.push_back(e);
        }
        return out;
    }

    bool sawState(std::uint16_t id, std::int32_t state) const
    {
        for (const ConnectionEvent& e : reports())
            if (e.connectionId == id && e.state == state)
                return true;
        return false;
    }

    bool waitForState(std::uint16_t id, std::int32_t state, std::chrono::milliseconds deadline = 10s)
    {
        return TestEventLoop::pumpUntil([&] { return sawState(id, state); }, deadline);
    }

    // Ids that reached the state, in order of the reports.
    std::vector<std::uint16_t> idsReaching(std::int32_t state) const
    {
        std::vector<std::uint16_t> ids;
        for (const ConnectionEvent& e : reports())
            if (e.state == state)
                ids.push_back(e.connectionId);
        return ids;
    }

    // The states reported by each connection that has not been handed over.
    std::string statesOfTheOthers() const
    {
        std::map<std::uint16_t, std::string> states;
        for (const ConnectionEvent& e : reports())
            states[e.connectionId] += " " + std::to_string(e.state);
        const std::vector<std::uint16_t> done = idsReaching(3);
        std::string out;
        for (const auto& [id, text] : states)
            if (std::find(done.begin(), done.end(), id) == done.end())
                out += "connection " + std::to_string(id) + ":" + text + "; ";
        return out;
    }

    // Runs the orderly stop and waits for its end.
    bool stopManager(std::chrono::milliseconds deadline = 20s)
    {
        queueEvent(EVENT_STOP_CONNECTION_MANAGER);
        return recorder.waitFor(EVENT_CONNECTION_MANAGER_STOPPED, 1, deadline);
    }

    TestApplication app;
    BridgeSlot bridgeSlot;
    std::unique_ptr<FakeServer> server;
    EventRecorder recorder{EVENT_CONNECTION_STATE, EVENT_CONNECTION_MANAGER_STOPPED, EVENT_LOOKUP_STATE_CONTROL};
    LogCapture log;
    std::unique_ptr<ConnectionManager> manager;
};

TEST(ConnectionIds, ChosenFromTheStartSkippingIdsInUseAndRefusedWhenAllAre)
{
    auto none = [](std::uint16_t) { return false; };
    EXPECT_EQ(ConnectionManager::chooseId(1, 0, none), 1);
    EXPECT_EQ(ConnectionManager::chooseId(0, 0, none), 1) << "0 counts as 1";
    EXPECT_EQ(ConnectionManager::chooseId(4, 3, none), 4);
    const std::set<std::uint16_t> used{1, 2, 5, 65535};
    auto inUse = [&](std::uint16_t id) { return used.count(id) != 0; };
    EXPECT_EQ(ConnectionManager::chooseId(1, used.size(), inUse), 3);
    EXPECT_EQ(ConnectionManager::chooseId(5, used.size(), inUse), 6);
    EXPECT_EQ(ConnectionManager::chooseId(65535, used.size(), inUse), 3) << "after 65535 the search goes on at 1";
    EXPECT_EQ(ConnectionManager::chooseId(7, 65535, [](std::uint16_t) { return true; }), 0)
        << "all 65535 in use: refused, not searched for ever";
}

TEST_F(ConnectionManagerTest, CreatesTheLookupServicesInOrder)
{
    app.presetString("/General/SSLCAFile", "/etc/ca.pem");
    makeManager();
    std::vector<wxString> names;
    for (LookupService* s : manager->getLookupServices())
        names.push_back(s->getName());
    EXPECT_EQ(names,
              (std::vector<wxString>{"Bonjour", "Bonjour SSL", "Manual", "Reverse", "SSLReverse", "SkyReach Lookup"}));
    EXPECT_EQ(manager->findLookupService("Manual")->getDescription(), "Manually specify servers");
    EXPECT_EQ(manager->findLookupService("SkyReach Lookup")->getDescription(),
              "Easily finds USB servers wherever they are");
    EXPECT_EQ(log.countContaining("Using SSL CA File /etc/ca.pem", wxLOG_Message), 1u);
}

TEST_F(ConnectionManagerTest, IdsCountOnAndDuplicatesAreDropped)
{
    FakeServer::Options o;
    o.addresses = {"127.0.0.1", "127.0.0.2"};
    startServer(o);
    makeManager();
    const int port = server->port();
    announce("127.0.0.1", port, "first");
    announce("127.0.0.2", port, "second");
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(2, 3));
    EXPECT_EQ(manager->getConnectionName(1), "FAKE-0001") << "the serial replaced the announcement's text";
    EXPECT_EQ(manager->getConnectionAddressText(2), "127.0.0.2");
    EXPECT_EQ(manager->getConnectionName(9), "");
    EXPECT_EQ(manager->getConnectionAddressText(9), "");

    // Same host and port: dropped, its transport deleted (ASan checks).
    announce("127.0.0.1", port, "again");
    // A text equal to a connection's serial: dropped.
    announce("127.0.0.9", port, "FAKE-0001");
    // The same server under another host text gets a connection of its own.
    announce("localhost", port, "by name");
    ASSERT_TRUE(waitForState(3, 4));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(manager->connectionCount(), 3);

    // Closing 2, then the next two connections get 4 and 5: the search
    // goes on from the last id handed out.
    queueLong(EVENT_CLOSE_CONNECTION, 2);
    ASSERT_TRUE(waitForState(2, ConnectionEvent::STATE_CLOSED));
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return manager->connectionCount() == 2; }));
    announce("127.0.0.2", port, "second again");
    ASSERT_TRUE(waitForState(4, 4));
    EXPECT_EQ(manager->getConnectionName(2), "");
}

TEST_F(ConnectionManagerTest, HostTextsAreComparedIgnoringCase)
{
    startServer();
    makeManager();
    announce("localhost", server->port(), "lower");
    ASSERT_TRUE(waitForState(1, 3));
    announce("LocalHost", server->port(), "mixed");
    TestEventLoop::pumpEvents();
    EXPECT_EQ(manager->connectionCount(), 1);

    // A disconnect request in another letter case closes it.
    HostPortPayload hp;
    hp.host = "LOCALHOST";
    hp.port = server->port();
    queuePayload(EVENT_REMOVE_MANUAL_HUB, hp);
    ASSERT_TRUE(waitForState(1, ConnectionEvent::STATE_CLOSED));
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return manager->connectionCount() == 0; }));

    // A request for a server without a connection does nothing.
    hp.host = "elsewhere";
    queuePayload(EVENT_REMOVE_MANUAL_HUB, hp);
    TestEventLoop::pumpEvents();
}

TEST_F(ConnectionManagerTest, FailedConnectWaitingForItsCloseStillCountsAsDuplicate)
{
    LoopbackBlackhole hole;
    ASSERT_TRUE(hole.ok && hole.filled);
    // Refused at once: a port that is bound but does not listen.
    const int closedPort = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return int(ntohs(a.sin_port));
    }();
    makeManager();
    announce("127.0.0.1", closedPort, "gone");
    ASSERT_TRUE(waitForState(1, 4));
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return log.countContaining("Could not connect") == 1; }));
    // Within its delayed close, the same server again: dropped.
    announce("127.0.0.1", closedPort, "gone again");
    TestEventLoop::pumpEvents();
    EXPECT_EQ(manager->connectionCount(), 1);
    ASSERT_TRUE(waitForState(1, ConnectionEvent::STATE_CLOSED));
    EXPECT_TRUE(reports().back().error);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return manager->connectionCount() == 0; }));
    // Once it is gone the next announcement makes a new connection.
    announce("127.0.0.1", closedPort, "gone once more");
    ASSERT_TRUE(waitForState(2, 4));
}

TEST_F(ConnectionManagerTest, SuspendedConnectingDropsAnnouncements)
{
    startServer();
    makeManager();
    queueEvent(EVENT_SUSPEND_CONNECTING);
    announce("127.0.0.1", server->port(), "while suspended");
    TestEventLoop::pumpEvents();
    EXPECT_EQ(manager->connectionCount(), 0);
    queueEvent(EVENT_RESUME_CONNECTING);
    announce("127.0.0.1", server->port(), "resumed");
    ASSERT_TRUE(waitForState(1, 3));
}

TEST_F(ConnectionManagerTest, AnnouncementOfAnotherPayloadIsIgnored)
{
    makeManager();
    StringPayload wrong;
    wrong.string = "not a server";
    queuePayload(EVENT_SERVER_FOUND, wrong);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(manager->connectionCount(), 0);
}

TEST_F(ConnectionManagerTest, AutoRefreshAsksEveryServiceToRefresh)
{
    app.presetLong("/General/AutoRefreshLookupPeriod", 1);
    ConnectionManager::Options o = options();
    o.refreshStep = 10ms;
    makeManager(o);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] {
        for (std::size_t i = 0; i < recorder.size(); ++i) {
            LookupStateControlEvent c;
            if (recorder.payload(i, c) && c.serviceName.empty() && c.state == LookupStateControlEvent::STATE_REFRESH)
                return true;
        }
        return false;
    }));
}

TEST_F(ConnectionManagerTest, StopWithoutConnectionsEndsInOrder)
{
    makeManager();
    ASSERT_TRUE(stopManager());
    const std::vector<int> ids = recorder.ids();
    auto at = [&](int id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
    // (EVENT_CONNECTIONS_CLOSED is the manager's own: no later handler sees it.)
    EXPECT_LT(at(EVENT_LOOKUP_STATE_CONTROL), at(EVENT_CONNECTION_MANAGER_STOPPED));
    LookupStateControlEvent c;
    ASSERT_TRUE(recorder.payload(at(EVENT_LOOKUP_STATE_CONTROL), c));
    EXPECT_EQ(c.state, LookupStateControlEvent::STATE_STOP);
    EXPECT_TRUE(manager->getLookupServices().empty());
    // A second stop request after the first is ignored.
    queueEvent(EVENT_STOP_CONNECTION_MANAGER);
    TestEventLoop::pumpEvents();
    manager.reset();
}

TEST_F(ConnectionManagerTest, StopWithFiftyLiveConnectionsJoinsEveryThread)
{
    // A one-shot delay thread of an earlier test may still be ending: it can only go.
    const std::size_t baseline = baselineThreadCount();
    FakeServer::Options o;
    o.addresses.clear();
    for (int i = 1; i <= 50; ++i)
        o.addresses.push_back("127.0.0." + std::to_string(i));
    startServer(o);
    makeManager();
    for (int i = 1; i <= 50; ++i)
        announce(wxString::Format("127.0.0.%d", i), server->port(), wxString::Format("server %d", i), nullptr,
                 TCPTransport::kDefaultConnectTimeout); // fifty connects at once may wait their turn
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return idsReaching(3).size() == 50; }, 30s))
        << idsReaching(3).size() << " handed over; " << statesOfTheOthers() << server->count(kFakeLogin)
        << " logins at the server";
    ASSERT_TRUE(server->waitFor(kFakeClientReady, 10s, 49));
    EXPECT_EQ(manager->connectionCount(), 50);

    ASSERT_TRUE(stopManager(30s));
    EXPECT_EQ(idsReaching(ConnectionEvent::STATE_CLOSED).size(), 50u);
    EXPECT_EQ(manager->connectionCount(), 0);
    manager.reset();
    EXPECT_EQ(server->count(kFakeClientReady), 50u) << "one MSG_CLIENT_READY per connection";
    server->stop();
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return threadCount() <= baseline; }, 10s))
        << threadCount() << " threads left, " << baseline << " before";
}

// The stop's own thread refused: the main thread asks every connection to
// close, and the last closed report still ends the stop.
TEST_F(ConnectionManagerTest, StopWithoutItsThreadStillClosesEveryConnectionAndEnds)
{
    startServer();
    makeManager();
    announce("127.0.0.1", server->port(), "server 1", nullptr, TCPTransport::kDefaultConnectTimeout);
    ASSERT_TRUE(waitForState(1, 3));
    {
        ThreadStartRefusal refusal;
        ASSERT_TRUE(refusal.active()) << "needs root";
        ASSERT_TRUE(stopManager());
    }
    EXPECT_TRUE(sawState(1, ConnectionEvent::STATE_CLOSED));
    EXPECT_EQ(manager->connectionCount(), 0);
    EXPECT_TRUE(manager->getLookupServices().empty());
    EXPECT_EQ(log.countContaining("stops without a stop thread", wxLOG_Error), 1u);
}

TEST_F(ConnectionManagerTest, StopWaitsForAConnectionStillConnecting)
{
    LoopbackBlackhole hole;
    ASSERT_TRUE(hole.ok && hole.filled);
    makeManager();
    announce("127.0.0.1", hole.port, "unanswered");
    ASSERT_TRUE(waitForState(1, 4));
    ASSERT_TRUE(stopManager());
    EXPECT_TRUE(sawState(1, ConnectionEvent::STATE_CLOSED));
    EXPECT_FALSE(sawState(1, ConnectionEvent::STATE_CONNECTED));
    EXPECT_EQ(log.countContaining("Could not connect to 127.0.0.1"), 1u);
}

TEST_F(ConnectionManagerTest, ServerAnnouncedDuringTheStopDoesNotHoldItUp)
{
    FakeServer::Options o;
    o.addresses = {"127.0.0.1", "127.0.0.2"};
    startServer(o);
    makeManager();
    announce("127.0.0.1", server->port(), "before");
    ASSERT_TRUE(waitForState(1, 3));
    {
        // Seen before the connections see it: once it has been handled,
        // every existing connection has been asked to close.
        EventRecorder closeAll({EVENT_CLOSE_CONNECTION});
        queueEvent(EVENT_STOP_CONNECTION_MANAGER);
        ASSERT_TRUE(closeAll.waitFor(EVENT_CLOSE_CONNECTION));
        EXPECT_EQ(closeAll.at(0).GetExtraLong(), -1);
    }
    announce("127.0.0.2", server->port(), "late");
    ASSERT_TRUE(recorder.waitFor(EVENT_CONNECTION_MANAGER_STOPPED, 1, 20s))
        << "a connection made after the close request kept the stop waiting";
    // The stop goes on as soon as the first connection has ended: the late
    // server got a connection, closed again, when it was announced before
    // that, and none after.
    bool madeLate = false;
    for (const ConnectionEvent& e : reports())
        madeLate = madeLate || e.connectionId == 2;
    EXPECT_EQ(sawState(2, ConnectionEvent::STATE_CLOSED), madeLate);
    EXPECT_EQ(manager->connectionCount(), 0);
}

TEST_F(ConnectionManagerTest, ManagerDeletedWithoutStopEndsEverything)
{
    const std::size_t baseline = baselineThreadCount();
    startServer();
    makeManager();
    announce("127.0.0.1", server->port(), "left open");
    ASSERT_TRUE(waitForState(1, 3));
    manager.reset();
    server->stop();
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return threadCount() == baseline; }, 10s));
}

} // namespace
