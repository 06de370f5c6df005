// Lookup services whose worker thread the system refuses: the start logs why
// and leaves the service stopped, the process goes on, and the next start
// runs the service. Each case in a private network namespace, so that the
// listeners and browsers that do start reach nothing outside.

#include "lookup/LiteLookupService.h"
#include "lookup/ReverseLookupService.h"
#include "lookup/SkyReachLookupService.h"
#include "support/NetNamespaceTest.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"
#include "support/ThreadStartRefusal.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

struct RefusalCase {
    const char* name;
    std::function<std::unique_ptr<LookupService>(Application&)> make;
    bool startsWhenMade;     // else start is called
    const char* refusalLine; // the error line of a refused start, up to the system's reason
    // Whether the service runs; null for a service that does not say.
    std::function<bool(LookupService&)> running;
};

const RefusalCase kCases[] = {
    {"mdns_browser",
     [](Application& app) {
         app.writeBool("/General/AutoFind", false);
         return std::make_unique<LiteLookupService>(&app, "Bonjour", "Bonjour", "_bcusb._tcp",
                                                    LiteLookupService::Options());
     },
     false, "Auto-find (Bonjour) cannot search: no thread for it (",
     [](LookupService& s) { return static_cast<LiteLookupService&>(s).isRunning(); }},
    {"reverse_listener", [](Application& app) { return std::make_unique<ReverseLookupService>(&app); }, false,
     "The ReverseLookupService cannot start: no thread for it (",
     [](LookupService& s) { return static_cast<ReverseListenerService&>(s).isRunning(); }},
    {"skyreach", [](Application& app) { return std::make_unique<SkyReachLookupService>(&app); }, true,
     "Cannot start the SkyReach refresh thread: ", nullptr},
};

// Root, needed for the namespace, is what refusing thread starts needs too.
class LookupThreadRefusalTest : public NetNamespaceTest {};

TEST_F(LookupThreadRefusalTest, ARefusedStartLeavesTheServiceStoppedAndTheNextStartRunsIt)
{
    for (const RefusalCase& c : kCases) {
        SCOPED_TRACE(c.name);
        TestApplication app;
        LogCapture log;
        std::unique_ptr<LookupService> service;
        {
            ThreadStartRefusal refusal;
            ASSERT_TRUE(refusal.active());
            service = c.make(app);
            if (!c.startsWhenMade)
                service->start();
        }
        TestEventLoop::pumpEvents();
        EXPECT_EQ(log.countContaining(c.refusalLine, wxLOG_Error), 1u);
        if (c.running) {
            EXPECT_FALSE(c.running(*service));
        }

        service->start();
        if (c.running) {
            EXPECT_TRUE(c.running(*service));
        }
        service->unbindEvents();
        service->stop();
        TestEventLoop::pumpEvents();
        EXPECT_EQ(log.countContaining(c.refusalLine), 1u) << "the later start had its thread";
    }
}

} // namespace
