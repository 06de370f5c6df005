// The request runner's waiters: answers from device state reports, bind
// answers and reverse-client lists; time-outs; the race of a time-out with an
// answer.

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "ControlChannelFixture.h"
#include "control/IPCRequestLine.h"
#include "control/ListenFor.h"
#include "events/BindAckEvent.h"
#include "events/DeviceEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/IPCRequestPayload.h"
#include "events/ListReverseClientsAckPayload.h"
#include "events/StringPayload.h"
#include "events/SyncClass.h"
#include "support/IPCServerInternals.h"

namespace {

// The two UUIDs decide whose use is reported: equal ones (0x11) mean the device is bound by this
// connection, 0x22 stands for another client. In these tests state 3 is in use and state 1 is
// free.
DeviceEvent deviceReport(std::uint32_t address, std::uint16_t connectionId, std::uint8_t state, bool boundHere)
{
    DeviceEvent d;
    d.address = address;
    d.connectionId = connectionId;
    d.state = state;
    d.connectionUUID.fill(0x11);
    d.boundConnectionUUID.fill(boundHere ? 0x11 : 0x22);
    return d;
}

BindAckEvent bindAnswer(std::uint32_t address, std::uint16_t connectionId, std::int32_t result)
{
    BindAckEvent a;
    a.address = address;
    a.connectionId = connectionId;
    a.result = result;
    return a;
}

ListReverseClientsAckPayload clientList(const wxString& serial, const wxString& clients)
{
    ListReverseClientsAckPayload p;
    p.serverSerial = serial;
    p.clients = clients;
    return p;
}

} // namespace

// A request such as "WAIT,0,5,1" registers a waiter for the device with address 5 on connection 1;
// a first argument of 0 waits for use, 1 for the end of use. The request's thread then blocks
// while the test queues events and runs them on the main thread, where the server's handlers
// answer the waiters that match.
class IPCWaiterTest : public ControlChannelTest {
protected:
    // Starts the server with a waiter time-out long enough never to run out
    // in an answered case, or short for the cases that must time out.
    void start(std::chrono::milliseconds timeout)
    {
        PosixIPCServer::Options o = options();
        o.waiterTimeout = timeout;
        startServer(o);
    }

    // Sends the request from a worker thread, waits until its waiter is
    // registered, queues the events, and returns the answer.
    std::string askWithEvents(const std::string& request, const std::function<void()>& post)
    {
        // Read before the worker starts, so its registration can't be missed. The counter keeps
        // growing through a test, which is why the wait is for one more and not for 1.
        const int before = waitsRegistered_.load();
        ControlClient::Reply reply;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            reply = client().request(request);
            done = true;
            // Without the wake-up the main thread could sit in its event loop and not notice that
            // done has changed.
            TestEventLoop::wake();
        });
        // An event handled before the waiter exists would answer nobody. EXPECT is used here
        // because ASSERT can't return from a function with a result, and leaving early would
        // destroy a thread that has not been joined.
        EXPECT_TRUE(pumpUntilCount(waitsRegistered_, before + 1));
        post();
        EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return done.load(); }, std::chrono::seconds(20)));
        worker.join();
        return reply.answer;
    }
};

TEST_F(IPCWaiterTest, TimeOutTextNamesThreeSecondsByDefault)
{
    server_ = std::make_unique<PosixIPCServer>(nullptr, false, options());
    EXPECT_EQ(IPCServerInternals::timeoutText(*server_), "FAILED: API Timeout 3 sec");
}

TEST_F(IPCWaiterTest, UseWaiterIsAnsweredWhenTheDeviceIsInUseHere)
{
    // The 60 seconds outlast the 20 that askWithEvents keeps the loop running, so a missing answer
    // fails there first.
    start(std::chrono::seconds(60));
    EXPECT_EQ(askWithEvents("WAIT,0,5,1",
                            [] {
                                // Another device, then the device free, then in use here.
                                queuePayload(EVENT_DEVICE_STATE, deviceReport(6, 1, 3, true));
                                // The address matches but the connection doesn't: addresses are
                                // unique only within a server, so both must agree.
                                queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 2, 3, true));
                                queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 1, true));
                                queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 3, true));
                            }),
              "OK");
}

TEST_F(IPCWaiterTest, StopUsingWaiterIsAnsweredWhenTheDeviceIsFree)
{
    start(std::chrono::seconds(60));
    EXPECT_EQ(askWithEvents("WAIT,1,5,1",
                            [] {
                                // The device still in use must not end this wait; the report with
                                // state 1 that follows does, although it names another client's
                                // UUID.
                                queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 3, true));
                                queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 1, false));
                            }),
              "OK");
}

// Results 1, 4 and 8 have a reason of their own; others, such as 9 and the negative -3, give a
// bare "FAILED". Each round registers a new waiter, as a refusal uses up the one it answers.
TEST_F(IPCWaiterTest, BindRefusalsAnswerWithTheirReason)
{
    start(std::chrono::seconds(60));
    const struct {
        std::int32_t result;
        const char* answer;
    } cases[] = {
        {1, "FAILED: Error"}, {4, "FAILED: Unauthorized"}, {8, "FAILED: Already in use"}, {9, "FAILED"}, {-3, "FAILED"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(askWithEvents("WAIT,0,5,1", [&] { queuePayload(EVENT_BIND_ACK, bindAnswer(5, 1, c.result)); }),
                  c.answer)
            << c.result;
    }
}

TEST_F(IPCWaiterTest, ReverseClientListAnswersItsServerOnly)
{
    start(std::chrono::seconds(60));
    EXPECT_EQ(askWithEvents("WAITLIST,S1",
                            [] {
                                // Handled first, so a comparison that ignored case would give
                                // "wrong case" as the answer.
                                queuePayload(EVENT_REVERSE_CLIENTS_LIST, clientList("s1", "wrong case"));
                                queuePayload(EVENT_REVERSE_CLIENTS_LIST, clientList("S1", "10.0.0.1:7573"));
                            }),
              "10.0.0.1:7573");
    // An empty list is a real answer and differs from the time-out text.
    EXPECT_EQ(askWithEvents("WAITLIST,S2", [] { queuePayload(EVENT_REVERSE_CLIENTS_LIST, clientList("S2", "")); }), "");
}

TEST_F(IPCWaiterTest, UnansweredWaitersTimeOut)
{
    start(std::chrono::milliseconds(200));
    const std::string timeout = IPCServerInternals::timeoutText(*server_).utf8_string();
    const struct {
        const char* request;
        std::function<void()> post;
    } cases[] = {
        {"WAIT,0,5,1", [] {}},
        // In use, but by another client.
        {"WAIT,0,5,1", [] { queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 3, false)); }},
        // Bound, or a password case: the application answers those.
        {"WAIT,0,5,1", [] { queuePayload(EVENT_BIND_ACK, bindAnswer(5, 1, 0)); }},
        {"WAIT,0,5,1", [] { queuePayload(EVENT_BIND_ACK, bindAnswer(5, 1, 6)); }},
        {"WAIT,0,5,1", [] { queuePayload(EVENT_BIND_ACK, bindAnswer(5, 1, 7)); }},
        // A stop-using waiter is not answered by the device in use.
        {"WAIT,1,5,1", [] { queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 3, true)); }},
        {"WAITLIST,S1", [] { queuePayload(EVENT_REVERSE_CLIENTS_LIST, clientList("S2", "x")); }},
        // A wrong payload is ignored.
        {"WAIT,0,5,1", [] { queuePayload(EVENT_DEVICE_STATE, bindAnswer(5, 1, 8)); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(askWithEvents(c.request, c.post), timeout) << c.request;
}

TEST_F(IPCWaiterTest, RefusalAnswersTheOlderOfTwoWaitersOnly)
{
    start(std::chrono::milliseconds(300));
    std::vector<ControlClient::Reply> replies(2);
    std::thread older([&] { replies[0] = client().request("WAIT,0,5,1"); });
    ASSERT_TRUE(pumpUntilCount(waitsRegistered_, 1));
    std::thread newer([&] { replies[1] = client().request("WAIT,0,5,1"); });
    ASSERT_TRUE(pumpUntilCount(waitsRegistered_, 2));
    queuePayload(EVENT_BIND_ACK, bindAnswer(5, 1, 8));
    TestEventLoop::pumpEvents();
    older.join();
    newer.join();
    EXPECT_EQ(replies[0].answer, "FAILED: Already in use");
    EXPECT_EQ(replies[1].answer, IPCServerInternals::timeoutText(*server_).utf8_string());
}

// Unlike a refusal, a state report holds for all who wait on the device, so one event must release
// the three requests.
TEST_F(IPCWaiterTest, DeviceReportAnswersEveryMatchingWaiter)
{
    start(std::chrono::seconds(60));
    // Sized before the threads start, so each writes its own element and the vector never moves
    // its contents.
    std::vector<ControlClient::Reply> replies(3);
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; ++i)
        workers.emplace_back([&, i] { replies[i] = client().request("WAIT,0,5,1"); });
    ASSERT_TRUE(pumpUntilCount(waitsRegistered_, 3));
    queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 3, true));
    TestEventLoop::pumpEvents();
    for (auto& w : workers)
        w.join();
    for (const auto& r : replies)
        EXPECT_EQ(r.answer, "OK");
}

// The server's handlers must skip the events they look at, or handlers bound earlier would not see
// them. No waiter is registered here, and the last event carries a payload of the wrong type; all
// five must still arrive.
TEST_F(IPCWaiterTest, WaiterHandlersPassEveryEventOn)
{
    // Bound before the server, so it runs after the server's handlers.
    EventRecorder later({EVENT_DEVICE_STATE, EVENT_BIND_ACK, EVENT_REVERSE_CLIENTS_LIST});
    start(std::chrono::seconds(60));
    queuePayload(EVENT_DEVICE_STATE, deviceReport(5, 1, 3, true));
    queuePayload(EVENT_BIND_ACK, bindAnswer(5, 1, 8));
    queuePayload(EVENT_BIND_ACK, bindAnswer(5, 1, 0));
    queuePayload(EVENT_REVERSE_CLIENTS_LIST, clientList("S1", ""));
    queuePayload(EVENT_DEVICE_STATE, StringPayload());
    TestEventLoop::pumpEvents();
    EXPECT_EQ(later.size(), 5u);
}

TEST_F(IPCWaiterTest, ForgedRequestEventIsIgnored)
{
    start(std::chrono::seconds(60));
    LogCapture log;
    // A request event whose wait record no request thread owns.
    IPCRequestPayload forged;
    // Not the address of any object: the server has to recognise the record by comparing pointers,
    // since reading through this one would most likely crash the test.
    forged.sync = reinterpret_cast<SyncClass*>(0x1234);
    forged.request = "COUNT";
    queuePayload(EVENT_IPC_REQUEST, forged);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(counted_.load(), 0);
    EXPECT_EQ(log.countContaining("without a waiting request"), 1u);
    // A genuine request must still be served after the ignored one.
    EXPECT_EQ(ask("COUNT").answer, "OK");
}

// Waiters that time out just as their answer arrives: the request thread
// removes and destroys its waiter while the main thread answers waiters.
// Run under AddressSanitizer and ThreadSanitizer.
TEST_F(IPCWaiterTest, TimeOutRacingTheAnswerIsSafe)
{
    start(std::chrono::milliseconds(1));
    // Every registration is followed at once by the answers for that device.
    server_->commands().add("RACE", [](IPCCommandContext& c) {
        unsigned long address = 0;
        c.line.a1().ToULong(&address);
        const auto a = static_cast<std::uint32_t>(address);
        c.sync.setListener(c.server.addListener(a, 1, ListenFor::KIND_IN_USE));
        queuePayload(EVENT_DEVICE_STATE, deviceReport(a, 1, 3, true));
        queuePayload(EVENT_BIND_ACK, bindAnswer(a, 1, 8));
        queuePayload(EVENT_DEVICE_STATE, deviceReport(a, 1, 3, true));
        return wxString("OK");
    });
    const std::string timeout = IPCServerInternals::timeoutText(*server_).utf8_string();
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 40;
    std::atomic<int> finished{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string answer = client().request("RACE," + std::to_string(t % 3)).answer;
                if (answer != "OK" && answer != "FAILED: Already in use" && answer != timeout)
                    ++unexpected;
            }
            ++finished;
            TestEventLoop::wake();
        });
    }
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return finished.load() == THREADS; }, std::chrono::seconds(120)));
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(unexpected.load(), 0);
}
