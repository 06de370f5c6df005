// Dispatch on the application object: order of handlers sharing an id, Skip,
// queue order across threads, events queued from handlers, ids without a
// handler, and queuing without an application object.

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>
#include <wx/app.h>

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/Payloads.h"
#include "support/TestEventLoop.h"

namespace {

// A component that binds one handler on the application object and notes
// its runs in a shared journal.
class Component : public wxEvtHandler {
public:
    // The journal is kept by reference, so it has to be declared before the components that write
    // to it and outlive them.
    Component(std::string name, std::vector<std::string>& journal, int id, bool skip)
        : name_(std::move(name)), journal_(journal), id_(id), skip_(skip)
    {
        // Construction order is binding order, and the expected journals below depend on it.
        wxTheApp->Bind(wxEVT_THREAD, &Component::handle, this, id_);
    }
    // Unbind finds the entry by event type, method, object and id, so these arguments must stay
    // the same as those given to Bind.
    ~Component() override { wxTheApp->Unbind(wxEVT_THREAD, &Component::handle, this, id_); }

private:
    void handle(wxThreadEvent& e)
    {
        journal_.push_back(name_);
        // A handler that returns without Skip has processed the event, and the search ends there.
        // Skip lets it go on to the handler bound before this one.
        if (skip_)
            e.Skip();
    }
    std::string name_;
    std::vector<std::string>& journal_;
    int id_;
    bool skip_;
};

class EventDispatchTest : public EventLoopTest {};

TEST_F(EventDispatchTest, MostRecentlyBoundRunsFirstAndSkipPassesOn)
{
    std::vector<std::string> journal;
    {
        // All four skip, so the one event visits each of them. They are bound in declaration order
        // and searched from the newest back, which gives the reverse order in the journal.
        Component app("LocalApplication", journal, EVENT_DEVICE_STATE, true);
        Component ipc("IPCServer", journal, EVENT_DEVICE_STATE, true);
        Component older("olderProtocolHandler", journal, EVENT_DEVICE_STATE, true);
        Component newer("newerProtocolHandler", journal, EVENT_DEVICE_STATE, true);
        ASSERT_TRUE(queuePayload(EVENT_DEVICE_STATE, DeviceEvent()));
        // The pump has to run inside the block, while the components are still bound.
        TestEventLoop::pumpEvents();
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"newerProtocolHandler", "olderProtocolHandler", "IPCServer",
                                                 "LocalApplication"}));
}

TEST_F(EventDispatchTest, HandlerWithoutSkipEndsDispatch)
{
    std::vector<std::string> journal;
    // Bound first means searched last, so this handler is the one that must not run.
    Component first("bound first", journal, EVENT_BIND_PROTOCOL_HANDLER, true);
    Component addressed("addressed", journal, EVENT_BIND_PROTOCOL_HANDLER, false);
    Component other("other connection", journal, EVENT_BIND_PROTOCOL_HANDLER, true);
    ASSERT_TRUE(queueLong(EVENT_BIND_PROTOCOL_HANDLER, 3));
    TestEventLoop::pumpEvents();
    // The search starts at "other connection", which skips, and ends at "addressed", which does
    // not. "bound first" is therefore missing from the journal.
    EXPECT_EQ(journal, (std::vector<std::string>{"other connection", "addressed"}));
}

TEST_F(EventDispatchTest, UnboundHandlerNoLongerRunsAndLaterComponentRunsFirst)
{
    std::vector<std::string> journal;
    Component manager("ConnectionManager", journal, EVENT_CONNECTION_STATE, true);
    Component app("LocalApplication", journal, EVENT_CONNECTION_STATE, true);
    {
        // Bound last, so it runs first for as long as it lives. Its destructor at the end of the
        // block takes it out of the dispatch.
        Component driver("ClientDriver", journal, EVENT_CONNECTION_STATE, true);
        queuePayload(EVENT_CONNECTION_STATE, ConnectionEvent());
        // Events are handled only when pumped. Without this call the first event would be
        // dispatched after the driver had gone.
        TestEventLoop::pumpEvents();
    }
    queuePayload(EVENT_CONNECTION_STATE, ConnectionEvent());
    TestEventLoop::pumpEvents();
    // The first three entries come from the first event, the last two from the second, where the
    // order of the remaining handlers is unchanged.
    EXPECT_EQ(journal, (std::vector<std::string>{"ClientDriver", "LocalApplication", "ConnectionManager",
                                                 "LocalApplication", "ConnectionManager"}));
}

TEST_F(EventDispatchTest, EventQueuedByHandlerRunsAfterTheCurrentOne)
{
    std::vector<std::string> journal;
    auto outer = [&](wxThreadEvent&) {
        journal.push_back("outer start");
        // Queuing only appends the event. Were it dispatched at once, "inner" would stand between
        // "outer start" and "outer end".
        queueEvent(EVENT_NO_OPERATION);
        journal.push_back("outer end");
    };
    auto inner = [&](wxThreadEvent&) { journal.push_back("inner"); };
    wxTheApp->Bind(wxEVT_THREAD, outer, EVENT_SHOW);
    wxTheApp->Bind(wxEVT_THREAD, inner, EVENT_NO_OPERATION);
    queueEvent(EVENT_SHOW);
    TestEventLoop::pumpEvents();
    // A functor is matched by its address, so Unbind needs the very variable that was bound, not
    // an equal lambda. Both lambdas refer to the local journal and must be unbound before it is
    // destroyed.
    wxTheApp->Unbind(wxEVT_THREAD, outer, EVENT_SHOW);
    wxTheApp->Unbind(wxEVT_THREAD, inner, EVENT_NO_OPERATION);
    EXPECT_EQ(journal, (std::vector<std::string>{"outer start", "outer end", "inner"}));
}

TEST_F(EventDispatchTest, EventsFromOneThreadArriveInQueueOrderWithTheirCarriers)
{
    // The recorder is set up before the worker starts, so that it cannot miss the first event.
    EventRecorder rec({EVENT_CLOSE_CONNECTION, EVENT_SERVER_TEXT, EVENT_ADD_MANUAL_HUB, EVENT_SHOW});
    std::thread worker([] {
        queueLong(EVENT_CLOSE_CONNECTION, -1);
        queueString(EVENT_SERVER_TEXT, wxString::FromUTF8("Grüße"));
        HostPortPayload hp;
        hp.host = "h";
        hp.port = 7575;
        queuePayload(EVENT_ADD_MANUAL_HUB, hp);
        hp.host = "changed after the post"; // the event holds its own copy
        queueEvent(EVENT_SHOW);
    });
    // EVENT_SHOW is queued last, so once it has been handled the three events before it must have
    // arrived too.
    ASSERT_TRUE(rec.waitFor(EVENT_SHOW));
    worker.join();
    ASSERT_EQ(rec.ids(),
              (std::vector<int>{EVENT_CLOSE_CONNECTION, EVENT_SERVER_TEXT, EVENT_ADD_MANUAL_HUB, EVENT_SHOW}));
    EXPECT_EQ(rec.at(0).GetExtraLong(), -1);
    EXPECT_EQ(rec.at(1).GetString(), wxString::FromUTF8("Grüße"));
    HostPortPayload got;
    ASSERT_TRUE(rec.payload(2, got));
    EXPECT_EQ(got.host, "h");
    EXPECT_EQ(got.port, 7575);
    // An event queued by id alone carries nothing: no payload, a zero long and an empty string.
    EXPECT_FALSE(hasPayload(rec.at(3)));
    EXPECT_EQ(rec.at(3).GetExtraLong(), 0);
    EXPECT_TRUE(rec.at(3).GetString().empty());
}

TEST_F(EventDispatchTest, ManyThreadsPostingLoseNothing)
{
    EventRecorder rec({EVENT_AUTO_REFRESH});
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            // kEach is a constant expression, so the lambda can use it without capturing it.
            for (int i = 0; i < kEach; ++i)
                queueEvent(EVENT_AUTO_REFRESH);
        });
    // The main thread handles events while the workers are still posting, so queuing and dispatch
    // overlap. 4 threads with 200 events each make 800.
    EXPECT_TRUE(rec.waitFor(EVENT_AUTO_REFRESH, kThreads * kEach));
    for (auto& t : threads)
        t.join();
    // The wait is over once 800 events are counted. A surplus one could still be queued, and
    // handling it here would push the exact count below over 800.
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.count(EVENT_AUTO_REFRESH), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(EventDispatchTest, IdWithoutHandlerIsDroppedQuietly)
{
    LogCapture log;
    queuePayload(EVENT_LOG_ITEM, LogItemEvent());
    queueEvent(EVENT_SHOW);
    TestEventLoop::pumpEvents();
    // An event that finds no handler is still taken off the queue, so nothing stays pending.
    EXPECT_FALSE(TestEventLoop::app().HasPendingEvents());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventDispatchTest, AnswerToAskingHandlerIsQueuedOnThatHandler)
{
    // Listens on the application for the same id, to show that the reply does not go there as
    // well.
    EventRecorder onApp({EVENT_APPLICATION_REPLY});
    wxEvtHandler asker;
    // Starts as null, so the comparison below also fails if the handler never runs.
    wxObject* seenObject = nullptr;
    asker.Bind(
        wxEVT_THREAD, [&](wxThreadEvent& e) { seenObject = e.GetEventObject(); }, EVENT_APPLICATION_REPLY);
    wxThreadEvent* reply = newThreadEvent(EVENT_APPLICATION_REPLY);
    // The event object names where the reply comes from and is independent of the handler it is
    // queued on.
    reply->SetEventObject(wxTheApp);
    ASSERT_TRUE(queueThreadEventOn(&asker, reply));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(seenObject, wxTheApp);
    EXPECT_EQ(onApp.size(), 0u);
}

TEST_F(EventDispatchTest, QueuingWithoutApplicationObjectDiscardsTheEvent)
{
    LogCapture log;
    EXPECT_FALSE(queueThreadEventOn(nullptr, newThreadEvent(EVENT_SHOW)));
    EXPECT_FALSE(queueThreadEvent(nullptr));
    // Two calls were refused, one without a target and one without an event, but only one message
    // of this kind is logged.
    EXPECT_EQ(log.countContaining("need an object to queue event for"), 1u);

    // With the global application pointer cleared, as before start-up or
    // after shutdown. ASan reports the event if it leaked.
    wxAppConsole* app = wxAppConsole::GetInstance();
    wxAppConsole::SetInstance(nullptr);
    // The result is stored and checked only after the application pointer is back, so that nothing
    // else runs while it is null.
    const bool queued = queuePayload(EVENT_USE_DEVICE, QualifiedAddressPayload());
    wxAppConsole::SetInstance(app);
    EXPECT_FALSE(queued);
    EXPECT_EQ(log.countContaining("need an object to queue event for"), 2u);
    EXPECT_FALSE(app->HasPendingEvents());
}

TEST(EventIds, TableHasItsNamesAndOnlyItsValues)
{
    EXPECT_STREQ(eventIdName(EVENT_SET_PORT_POWER), "EVENT_SET_PORT_POWER");
    EXPECT_EQ(EVENT_SET_PORT_POWER, 1);
    EXPECT_EQ(EVENT_DEVICE_STATE, 15);
    EXPECT_EQ(EVENT_IPC_REQUEST, 90);
    EXPECT_EQ(EVENT_BIND_PROTOCOL_HANDLER, 91);
    EXPECT_EQ(EVENT_NO_OPERATION, 155);
    EXPECT_STREQ(eventIdName(155), "EVENT_NO_OPERATION");
    int known = 0;
    // The range begins below zero and runs well past 155, so a value wrongly accepted outside the
    // table would raise the count.
    for (int id = -5; id < 300; ++id)
        known += isKnownEventId(id) ? 1 : 0;
    EXPECT_EQ(known, 117);
    // 0 and 156 lie directly outside the values 1 and 155 checked above; the others are gaps
    // between them.
    for (int unused :
         {0, 9, 11, 19, 30, 36, 40, 41, 44, 68, 69, 92, 96, 100, 116, 119, 125, 127, 130, 133, 141, 144, 149, 150, 156})
        EXPECT_FALSE(isKnownEventId(unused)) << unused;
}

} // namespace
