// The program's application object as the main loop uses it.
#include "app/ConsoleApplication.h"
#include "support/TestEventLoop.h"

#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <wx/log.h>

// A line another thread logs is held for the main thread. The main loop
// handles queued events and then may wait for the next one without an idle
// pass, so the line must be written when the events are handled.
TEST(ConsoleApplicationTest, LinesOtherThreadsLogAreWrittenWithTheQueuedEvents)
{
    LogCapture capture;
    wxAppConsole* const testApp = wxTheApp;
    auto app = std::make_unique<ConsoleApplication>();
    std::thread([] { wxLogMessage("logged by a worker"); }).join();
    ASSERT_EQ(capture.countContaining("logged by a worker"), 0u) << "held for the main thread";

    app->ProcessPendingEvents();
    EXPECT_EQ(capture.countContaining("logged by a worker"), 1u);
    // wxWidgets forgets the application object as one is destroyed; the
    // other tests of this program go on with theirs.
    app.reset();
    wxApp::SetInstance(testApp);
}
