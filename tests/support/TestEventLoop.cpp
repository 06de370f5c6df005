/*
 * Runs wxWidgets events on the test's main thread without a real main loop. Each queued event
 * makes the application object count a wake-up; pumpUntil reads that count, runs what is pending,
 * tests its condition and sleeps until the count moves. The recorder binds to that same
 * application object, so it sees queued events when the pump runs them. Initialisation has to come
 * first; an exit handler undoes it after the tests' environment has joined the delay threads.
 */
#include "support/TestEventLoop.h"

#include "events/ThreadDelayedEventPoster.h"

#include <algorithm>
#include <cstdlib>
#include <wx/init.h>
#include <wx/thread.h>

namespace {

bool gInitialized = false;

// Every thread of ours ends before the process's exit handlers run: the
// process's delay threads are joined once the tests are done, while the
// application object and wxWidgets still exist.
class ThreadsEndBeforeExit : public ::testing::Environment {
public:
    void TearDown() override { ThreadDelayedEventPoster::process().close(); }
};

// Registered during static initialisation, so before the tests run. gtest takes ownership and
// deletes the object; nothing here may.
[[maybe_unused]] ::testing::Environment* const gThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new ThreadsEndBeforeExit);

void cleanUpWx()
{
    if (!gInitialized)
        return;
    // Queued events go while the application object still exists, since wxUninitialize destroys
    // it. The cast gives null when there is none or it is of another type.
    if (auto* app = dynamic_cast<TestApp*>(wxTheApp))
        app->discardQueuedEvents();
    wxUninitialize();
    gInitialized = false;
}

} // namespace

TestApp::~TestApp()
{
    // In a normal run this follows the environment's TearDown, so close has to accept a second
    // call.
    ThreadDelayedEventPoster::process().close();
}

void TestApp::discardQueuedEvents()
{
    // The order of the two locks is wxQueueEvent's: the handler's own, then
    // the application's list of handlers with pending events.
    wxCriticalSectionLocker lock(m_pendingEventsLock);
    if (m_pendingEvents) {
        // Makes the list own its events, so that deleting it frees them too. wxDELETE also nulls
        // the pointer, and wxWidgets makes a new list for the next queued event.
        m_pendingEvents->DeleteContents(true);
        wxDELETE(m_pendingEvents);
    }
    // Otherwise the application would go on reporting pending events for this handler after its
    // list is gone.
    RemovePendingEventHandler(this);
}

void TestApp::WakeUpIdle()
{
    {
        // Counted under the mutex, so a waiter cannot find the count unchanged and then miss the
        // notification before it sleeps.
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakeUps_;
    }
    condition_.notify_all();
}

std::uint64_t TestApp::waitForWakeUp(std::uint64_t seen, std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Compares with a count read earlier: with seen 4 and the count already at 5 it returns at
    // once. The test also absorbs spurious wake-ups.
    condition_.wait_until(lock, until, [&] { return wakeUps_ != seen; });
    return wakeUps_;
}

std::uint64_t TestApp::wakeUps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeUps_;
}

void TestEventLoop::ensureInitialized()
{
    if (gInitialized)
        return;
    // Installed before wxInitialize, which would otherwise make an application object of its own.
    // wxWidgets deletes it on clean-up.
    wxApp::SetInstance(new TestApp);
    int argc = 1;
    static char name[] = "bctest";
    static char* argv[] = {name, nullptr};
    // Counted initialisation, so that a wxInitializer elsewhere in the same
    // test program shares this one instead of starting the library again.
    if (!wxInitialize(argc, argv)) {
        ADD_FAILURE() << "wxWidgets could not be initialised";
        std::abort();
    }
    wxTheApp->CallOnInit();
    gInitialized = true;
    // Exit handlers run in reverse order of registration, so this one runs before the destructors
    // of statics that were complete by now.
    std::atexit(cleanUpWx);
}

TestApp& TestEventLoop::app()
{
    ensureInitialized();
    // The unchecked cast holds only while no test installs another application object.
    return *static_cast<TestApp*>(wxTheApp);
}

void TestEventLoop::pumpEvents()
{
    TestApp& a = app();
    // Handlers may queue further events; run until none is left.
    while (a.HasPendingEvents())
        a.ProcessPendingEvents();
    wxLog::FlushActive();
}

bool TestEventLoop::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds deadline)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + deadline;
    TestApp& a = app();
    for (;;) {
        // Read the count before pumping so that an event queued meanwhile
        // is never missed.
        const std::uint64_t seen = a.wakeUps();
        pumpEvents();
        if (pred())
            return true;
        const Clock::time_point now = Clock::now();
        // A last look, as pred may have turned true since the test above. Even a deadline of zero
        // pumps once before giving up.
        if (now >= end)
            return pred();
        // Sleeps until the deadline or 10 ms from now, whichever is earlier: with 4 ms left, at
        // most 4 ms.
        a.waitForWakeUp(seen, std::min(end, now + std::chrono::milliseconds(10)));
    }
}

void TestEventLoop::wake()
{
    if (wxTheApp)
        wxTheApp->WakeUpIdle();
}

void TestEventLoop::discardPendingEvents()
{
    if (auto* app = dynamic_cast<TestApp*>(wxTheApp))
        app->discardQueuedEvents();
}

EventRecorder::EventRecorder(std::initializer_list<int> ids, bool skip) : EventRecorder(std::vector<int>(ids), skip) {}

EventRecorder::EventRecorder(const std::vector<int>& ids, bool skip) : bound_(ids), skip_(skip)
{
    TestApp& a = TestEventLoop::app();
    // An id listed twice is bound twice, and with skip on its events are then recorded twice.
    for (int id : bound_)
        a.Bind(wxEVT_THREAD, &EventRecorder::onEvent, this, id);
}

EventRecorder::~EventRecorder()
{
    if (!wxTheApp)
        return;
    for (int id : bound_)
        wxTheApp->Unbind(wxEVT_THREAD, &EventRecorder::onEvent, this, id);
}

void EventRecorder::onEvent(wxThreadEvent& e)
{
    // wxWidgets deletes the event after handling it, so a clone is kept; the clone of a
    // wxThreadEvent is one too, which makes the cast valid.
    events_.emplace_back(static_cast<wxThreadEvent*>(e.Clone()));
    if (skip_)
        e.Skip();
}

std::size_t EventRecorder::count(int id) const
{
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [id](const auto& e) { return e->GetId() == id; }));
}

std::vector<int> EventRecorder::ids() const
{
    std::vector<int> out;
    for (const auto& e : events_)
        out.push_back(e->GetId());
    return out;
}

bool EventRecorder::waitFor(int id, std::size_t n, std::chrono::milliseconds deadline)
{
    // Events recorded before this call count as well: with one already kept, waiting for another
    // needs n = 2 or a clear() first.
    return TestEventLoop::pumpUntil([&] { return count(id) >= n; }, deadline);
}

LogCapture::LogCapture()
{
    TestEventLoop::ensureInitialized();
    // Captures may be nested if they are destroyed in reverse order, since each puts back the
    // target it displaced.
    previous_ = wxLog::SetActiveTarget(this);
}

LogCapture::~LogCapture()
{
    // Flushed while this is still the active target; otherwise buffered worker records would go to
    // the previous one.
    wxLog::FlushActive();
    wxLog::SetActiveTarget(previous_);
}

std::size_t LogCapture::countContaining(const wxString& text, int level) const
{
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
        return (level < 0 || l.level == static_cast<wxLogLevel>(level)) && l.text.Contains(text);
    }));
}

void LogCapture::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo&)
{
    // Nothing is passed on, so the displaced target sees no record while this one is active.
    lines_.push_back(Line{level, msg});
}
