// The checked payload read: a payload of another class, or none, is logged
// and ignored without touching the handler's copy; texts of EVENT_DRIVER_COMMAND
// come from the string or a StringPayload.

#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <wx/app.h>

#include "events/EventBus.h"
#include "events/PayloadAccess.h"
#include "events/Payloads.h"
#include "support/TestEventLoop.h"

namespace {

class PayloadAccessTest : public EventLoopTest {};

TEST_F(PayloadAccessTest, MatchingPayloadIsCopiedOut)
{
    // The event is built and read directly, without the queue, as readPayload needs nothing but
    // the event.
    wxThreadEvent e(wxEVT_THREAD, EVENT_USE_DEVICE);
    QualifiedAddressPayload in;
    in.address = 7;
    in.connectionId = 2;
    e.SetPayload(in);
    QualifiedAddressPayload out;
    ASSERT_TRUE(readPayload(e, out));
    EXPECT_EQ(out, in);
}

TEST_F(PayloadAccessTest, WrongOrMissingPayloadIsLoggedWithTheIdAndIgnored)
{
    struct Case {
        const char* name;
        bool withPayload;
    };
    for (const Case& c : {Case{"string payload under the device event", true}, Case{"no payload", false}}) {
        SCOPED_TRACE(c.name);
        // Created anew for each case, so the single line expected below belongs to that case
        // alone.
        LogCapture log;
        wxThreadEvent e(wxEVT_THREAD, EVENT_DEVICE_STATE);
        if (c.withPayload) {
            StringPayload sp;
            sp.string = "x";
            e.SetPayload(sp);
        }
        DeviceEvent out;
        // These values differ from the defaults, so a failed read that reset the object would be
        // noticed as well as one that filled it.
        out.address = 99;
        out.vendor = "kept";
        EXPECT_FALSE(readPayload(e, out));
        EXPECT_EQ(out.address, 99u);
        EXPECT_EQ(out.vendor, "kept");
        // An assertion, because the checks below index the first line and must not run on an empty
        // list.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, static_cast<wxLogLevel>(wxLOG_Warning));
        EXPECT_TRUE(log.lines()[0].text.Contains("Incorrect or non-convertible data type"));
        EXPECT_TRUE(log.lines()[0].text.Contains("event 15 (EVENT_DEVICE_STATE)"));
        EXPECT_TRUE(log.lines()[0].text.Contains("DeviceEvent"));
    }
}

TEST_F(PayloadAccessTest, BaseOrDerivedClassIsNotTheSameType)
{
    // A handler expecting a payload class never reads a relative of it.
    LogCapture log;
    wxThreadEvent e(wxEVT_THREAD, EVENT_ADD_MANUAL_HUB);
    e.SetPayload(StringPayload());
    HostPortPayload hp;
    EXPECT_FALSE(readPayload(e, hp));
    // The refused read leaves the payload in the event, where it can still be recognised by its
    // own class.
    EXPECT_TRUE(payloadIs<StringPayload>(e));
}

TEST_F(PayloadAccessTest, HandlerOfSharedIdSkipsAndIgnoresWrongPayloadThroughTheQueue)
{
    LogCapture log;
    int used = 0;
    int reached = 0;
    auto later = [&](wxThreadEvent&) { ++reached; };
    auto checked = [&](wxThreadEvent& e) {
        DeviceEvent d;
        if (!readPayload(e, d)) {
            // Skipping on this path too keeps a bad payload from ending the dispatch. Without it,
            // "later" would see only one of the three events.
            e.Skip();
            return;
        }
        ++used;
        e.Skip();
    };
    wxTheApp->Bind(wxEVT_THREAD, later, EVENT_DEVICE_STATE);
    // Bound after "later" and therefore run first, so "later" is reached only through Skip.
    wxTheApp->Bind(wxEVT_THREAD, checked, EVENT_DEVICE_STATE);
    // Three events under one id: a payload of the wrong class, no payload, and the right one. Only
    // the last is used, the first two are each logged once, and all three reach the older handler.
    queuePayload(EVENT_DEVICE_STATE, StringPayload());
    queueEvent(EVENT_DEVICE_STATE);
    queuePayload(EVENT_DEVICE_STATE, DeviceEvent());
    TestEventLoop::pumpEvents();
    // The lambdas refer to local counters, so they are unbound before those go out of scope.
    wxTheApp->Unbind(wxEVT_THREAD, checked, EVENT_DEVICE_STATE);
    wxTheApp->Unbind(wxEVT_THREAD, later, EVENT_DEVICE_STATE);
    EXPECT_EQ(used, 1);
    EXPECT_EQ(reached, 3);
    EXPECT_EQ(log.countContaining("EVENT_DEVICE_STATE", wxLOG_Warning), 2u);
}

TEST_F(PayloadAccessTest, DriverCommandTextFromStringOrStringPayload)
{
    LogCapture log;
    wxThreadEvent asText(wxEVT_THREAD, EVENT_DRIVER_COMMAND);
    asText.SetString("reset");
    EXPECT_EQ(eventText(asText), "reset");

    wxThreadEvent asPayload(wxEVT_THREAD, EVENT_DRIVER_COMMAND);
    StringPayload sp;
    // The event's own string stays empty here, so the text can only come from the payload.
    sp.string = "debug";
    asPayload.SetPayload(sp);
    EXPECT_EQ(eventText(asPayload), "debug");

    wxThreadEvent other(wxEVT_THREAD, EVENT_DRIVER_COMMAND);
    other.SetPayload(HostPortPayload());
    // A payload of another class gives an empty text and, unlike readPayload, no warning.
    EXPECT_EQ(eventText(other), "");
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
