#pragma once
// Test harness for code that queues and handles thread events: wxWidgets base
// initialised once per test program with a TestApp (a wxAppConsole) installed
// as wxTheApp, a pump that runs the pending events on the calling (main)
// thread, a recorder of the events of chosen ids, and a capture of log lines.
//
// Usage from any test program (tests/<subsystem>/*.cpp, linked with
// bctestsupport):
//
//     #include "support/TestEventLoop.h"
//
//     class MyTest : public EventLoopTest {};   // initialises wx, drains
//                                              // leftover events after each test
//     TEST_F(MyTest, Something)
//     {
//         EventRecorder rec({EVENT_USE_DEVICE});            // bound on wxTheApp
//         std::thread t([] { queueEvent(EVENT_USE_DEVICE); });
//         ASSERT_TRUE(rec.waitFor(EVENT_USE_DEVICE));        // pumps until seen
//         t.join();
//         QualifiedAddressPayload p;
//         EXPECT_FALSE(rec.payload(0, p));                   // carried none
//     }
//
//     // Conditions that no event signals: pumpUntil re-checks them at least
//     // every few milliseconds; a worker may call TestEventLoop::wake() to
//     // have them checked at once.
//     EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return done.load(); }));
//
// Without the fixture, call TestEventLoop::ensureInitialized() first. The
// thread that first initialises becomes wxWidgets' main thread (gtest runs
// tests on the process's main thread). Everything here is for the main thread
// except TestEventLoop::wake() and the app's wake-up, which any thread may use.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>
#include <wx/app.h>
#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>

#include "events/PayloadAccess.h"

// The application object of test programs. Records every wake-up that
// wxQueueEvent causes so that the pump can wait for it instead of sleeping.
class TestApp : public wxAppConsole {
public:
    // Closes the process's delayed poster, as the program does when it ends.
    ~TestApp() override;
    bool OnInit() override { return true; }
    int OnRun() override { return 0; }
    // Called by wxQueueEvent on any thread after an event was queued.
    void WakeUpIdle() override;
    // Deletes the events queued on this object, under the same lock as the
    // queuing, so worker threads may go on queuing meanwhile (wxWidgets' own
    // DeletePendingEvents takes no lock and races them).
    void discardQueuedEvents();

    // Main thread: waits until a wake-up newer than seen happens or until
    // the time given; returns the newest wake-up count.
    std::uint64_t waitForWakeUp(std::uint64_t seen, std::chrono::steady_clock::time_point until);
    std::uint64_t wakeUps() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    std::uint64_t wakeUps_ = 0;
};

class TestEventLoop {
public:
    // Initialises wxWidgets base with a TestApp once per process.
    static void ensureInitialized();
    static TestApp& app();

    // Runs every pending event of the application object, and the events
    // those handlers queue, on the calling thread, then passes buffered log
    // records of worker threads to the active log target.
    static void pumpEvents();

    // Pumps until pred() holds or the deadline passes; waits for queued
    // events in between (re-checking pred at least every 10 ms). Returns
    // pred()'s last value.
    static bool pumpUntil(const std::function<bool()>& pred,
                          std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

    // Any thread: makes a waiting pumpUntil re-check its condition now.
    static void wake();

    // Drops every event still queued on the application object.
    static void discardPendingEvents();
};

// A gtest fixture: initialises the harness and, after each test, drops the
// events that test left queued.
class EventLoopTest : public ::testing::Test {
protected:
    EventLoopTest() { TestEventLoop::ensureInitialized(); }
    void TearDown() override { TestEventLoop::discardPendingEvents(); }
};

// Binds one handler per id on the application object (so it runs before every
// handler bound earlier) and keeps a copy of each event it sees, in order.
// By default it calls Skip so that the other handlers still run. Unbinds in
// its destructor. Main thread only.
class EventRecorder {
public:
    explicit EventRecorder(std::initializer_list<int> ids, bool skip = true);
    explicit EventRecorder(const std::vector<int>& ids, bool skip = true);
    ~EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::size_t size() const { return events_.size(); }
    std::size_t count(int id) const;
    const wxThreadEvent& at(std::size_t i) const { return *events_.at(i); }
    std::vector<int> ids() const;
    void clear() { events_.clear(); }

    // Pumps until count(id) >= n.
    bool waitFor(int id, std::size_t n = 1, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

    // The payload of event i when it is a T (checked; no log line).
    template <class T> bool payload(std::size_t i, T& out) const
    {
        if (i >= events_.size() || !payloadIs<T>(*events_[i]))
            return false;
        out = payloadOf(*events_[i]).As<T>();
        return true;
    }

private:
    void onEvent(wxThreadEvent& e);
    std::vector<int> bound_;
    bool skip_;
    std::vector<std::unique_ptr<wxThreadEvent>> events_;
};

// Installs itself as the active log target and keeps every record's level and
// text; restores the previous target in its destructor. Records of worker
// threads arrive when the events are pumped. Main thread only.
class LogCapture : public wxLog {
public:
    struct Line {
        wxLogLevel level;
        wxString text;
    };

    LogCapture();
    ~LogCapture() override;

    const std::vector<Line>& lines() const { return lines_; }
    // Number of lines at the level (or any level when level is -1)
    // containing the text.
    std::size_t countContaining(const wxString& text, int level = -1) const;
    void clear() { lines_.clear(); }

protected:
    void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
    wxLog* previous_;
    std::vector<Line> lines_;
};
