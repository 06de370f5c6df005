// Waiting posts: the requester blocks until the main thread has answered,
// whenever the answer comes, and never waits when nothing can answer.

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <wx/app.h>

#include "events/EventBus.h"
#include "events/GetPasswordPayload.h"
#include "events/IPCRequestPayload.h"
#include "events/PasswordRequest.h"
#include "events/PayloadAccess.h"
#include "events/SyncClass.h"
#include "support/TestEventLoop.h"

namespace {

// Runs requester threads that queue an event and block in postAndWait while the test's main thread
// takes the answering side. The payload carries a plain pointer to the SyncClass, so that object
// has to outlive the answer; blocking until then is what allows it to live on the requester's
// stack. The main thread either takes the event from a recorder and answers by hand, or pumps the
// loop so that a bound handler answers. The requester reads the response or the listener after
// postAndWait has returned true. PasswordRequest is checked for the same waiting behaviour.
class SyncClassTest : public EventLoopTest {};

TEST_F(SyncClassTest, RequesterBlocksUntilTheMainThreadAnswers)
{
    EventRecorder rec({EVENT_IPC_REQUEST}, false);
    SyncClass sync;
    // Atomic because this thread reads it while the requester is still running. answer can be a
    // plain string, as it is read after join().
    std::atomic<bool> returned{false};
    wxString answer;
    std::thread requester([&] {
        IPCRequestPayload p;
        p.sync = &sync;
        p.request = "LIST";
        wxThreadEvent* e = newThreadEvent(EVENT_IPC_REQUEST);
        e->SetPayload(p);
        if (sync.postAndWait(e))
            answer = sync.response();
        returned = true;
    });

    ASSERT_TRUE(rec.waitFor(EVENT_IPC_REQUEST));
    IPCRequestPayload got;
    ASSERT_TRUE(rec.payload(0, got));
    EXPECT_EQ(got.sync, &sync);
    EXPECT_EQ(got.request, "LIST");
    // Nothing has answered yet, so the requester cannot have returned.
    EXPECT_FALSE(returned.load());
    EXPECT_FALSE(sync.done());

    // The first answer counts. sync belongs to the test and not to the requester, so the second
    // call still finds a living object even if the requester has already returned.
    got.sync->answer("OK");
    got.sync->answer("second answer is ignored");
    requester.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(answer, "OK");
    EXPECT_TRUE(sync.done());
}

TEST_F(SyncClassTest, AnswerGivenInsideTheHandlerReachesTheRequester)
{
    auto handler = [](wxThreadEvent& e) {
        IPCRequestPayload p;
        if (readPayload(e, p))
            p.sync->answer("answer to " + p.request);
    };
    wxTheApp->Bind(wxEVT_THREAD, handler, EVENT_IPC_REQUEST);
    constexpr int kRequests = 8;
    std::atomic<int> finished{0};
    // Sized in advance, so each thread assigns its own element and the vector is not resized while
    // they run; no lock is needed.
    std::vector<wxString> answers(kRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i)
        threads.emplace_back([&, i] {
            SyncClass sync;
            IPCRequestPayload p;
            p.sync = &sync;
            p.request = wxString::Format("R%d", i);
            wxThreadEvent* e = newThreadEvent(EVENT_IPC_REQUEST);
            e->SetPayload(p);
            if (sync.postAndWait(e))
                answers[i] = sync.response();
            // Counted before the wake, so that the loop finds the new value when it tests its
            // condition again. In the other order it could check too early and go back to waiting.
            ++finished;
            TestEventLoop::wake();
        });
    // The answers come from the handler, which runs inside this pump. Joining first would block
    // both sides: the threads wait for the loop and the loop would wait for the threads.
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return finished.load() == kRequests; }));
    for (auto& t : threads)
        t.join();
    wxTheApp->Unbind(wxEVT_THREAD, handler, EVENT_IPC_REQUEST);
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(answers[i], wxString::Format("answer to R%d", i));
}

TEST_F(SyncClassTest, ListenerSetByTheMainThreadIsSeenByTheRequester)
{
    int anchor = 0; // only its address is used
    ListenFor* marker = reinterpret_cast<ListenFor*>(&anchor);
    auto handler = [marker](wxThreadEvent& e) {
        IPCRequestPayload p;
        if (!readPayload(e, p))
            return;
        // The listener has to be set before the answer. answer() releases the requester, whose
        // SyncClass is on its stack and may be gone straight afterwards.
        p.sync->setListener(marker);
        p.sync->answer("OK");
    };
    wxTheApp->Bind(wxEVT_THREAD, handler, EVENT_IPC_REQUEST);
    std::atomic<bool> finished{false};
    ListenFor* seen = nullptr;
    std::thread requester([&] {
        SyncClass sync;
        IPCRequestPayload p;
        p.sync = &sync;
        wxThreadEvent* e = newThreadEvent(EVENT_IPC_REQUEST);
        e->SetPayload(p);
        if (sync.postAndWait(e))
            seen = sync.listener();
        finished = true;
        TestEventLoop::wake();
    });
    EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return finished.load(); }));
    requester.join();
    wxTheApp->Unbind(wxEVT_THREAD, handler, EVENT_IPC_REQUEST);
    EXPECT_EQ(seen, marker);
}

TEST_F(SyncClassTest, NoWaitWhenNothingCanAnswer)
{
    LogCapture log;
    // On the main thread the answer could never come.
    SyncClass onMain;
    EXPECT_FALSE(onMain.postAndWait(newThreadEvent(EVENT_IPC_REQUEST)));
    // The refused post must not leave its event in the queue either, where a later pump would
    // deliver it.
    EXPECT_FALSE(TestEventLoop::app().HasPendingEvents());

    // Without an application object the event cannot be queued.
    wxAppConsole* app = wxAppConsole::GetInstance();
    // This changes wxTheApp for the whole process, so it is put back once the requester has ended
    // and before anything else needs the application.
    wxAppConsole::SetInstance(nullptr);
    // Starts as true, so the false at the end must come from postAndWait.
    bool posted = true;
    std::thread requester([&] {
        SyncClass sync;
        posted = sync.postAndWait(newThreadEvent(EVENT_IPC_REQUEST));
    });
    requester.join();
    wxAppConsole::SetInstance(app);
    EXPECT_FALSE(posted);
}

TEST_F(SyncClassTest, KeyPasswordRequestWaitsForItsAnswer)
{
    EventRecorder rec({EVENT_GET_PASSWORD}, false);
    std::atomic<bool> returned{false};
    bool ok = false;
    // A value other than empty, so the check at the end shows that the empty answer was really
    // stored.
    wxString password = "unset";
    std::thread asker([&] {
        ok = PasswordRequest::ask("Key password?", password);
        returned = true;
    });
    ASSERT_TRUE(rec.waitFor(EVENT_GET_PASSWORD));
    GetPasswordPayload request;
    ASSERT_TRUE(rec.payload(0, request));
    EXPECT_EQ(request.prompt, "Key password?");
    EXPECT_FALSE(returned.load());
    // The console program answers with an empty password.
    PasswordRequest::answer(request, wxString());
    asker.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(password.empty());

    LogCapture log;
    PasswordRequest::answer(GetPasswordPayload(), "x"); // no wait record: ignored
    EXPECT_EQ(log.countContaining("without its wait record"), 1u);
    wxString unused;
    // As with postAndWait, asking on the main thread returns false at once, since the thread that
    // would have to answer is the one asking.
    EXPECT_FALSE(PasswordRequest::ask("on the main thread", unused));
}

} // namespace
