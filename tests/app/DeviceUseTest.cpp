// Using and releasing devices: the use and stop-using requests, each bind
// answer with and without auto-use, unbind answers, deferral, rename, ignore.

#include "DeviceUseFixture.h"

#include "control/IPCServer.h"
#include "control/ListenFor.h"
#include "events/BindAckEvent.h"
#include "events/IgnoreDevicePayload.h"
#include "events/MessageBoxEvent.h"
#include "events/RequestDevicePasswordPayload.h"
#include "events/SetDeviceNicknamePayload.h"
#include "events/StringPayload.h"
#include "events/UnbindAckEvent.h"
#include "support/LocalApplicationInternals.h"

#include <gtest/gtest.h>

namespace {

// The recorder watches just these ids, so an empty recording means that none of them was queued,
// not that nothing happened at all.
const int kOutcomeIds[] = {EVENT_PERFORM_USE_DEVICE,
                           EVENT_PERFORM_STOP_USING_DEVICE,
                           EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX,
                           EVENT_REQUEST_DEVICE_PASSWORD,
                           EVENT_SEND_DEVICE_PASSWORD,
                           EVENT_SET_PRESAVED_PASSWORD,
                           EVENT_USE_DEVICE,
                           EVENT_SEND_IGNORE_DEVICE,
                           EVENT_SET_DEVICE_NICKNAME};

BindAckEvent bindAck(std::uint32_t address, std::uint16_t connectionId, std::int32_t result)
{
    BindAckEvent a;
    a.address = address;
    a.connectionId = connectionId;
    a.result = result;
    return a;
}

wxString errorUsingText()
{
    return "There was a error using this device.\n";
}

class DeviceUseTest : public DeviceUseFixture {
protected:
    // The standard scene is device 7 on server S1 with the default ids, vendor 0x0403 and product
    // 0x6001. In rule keys these appear in decimal with the product first: "S1.24577.1027".
    DeviceUseTest() : rec(std::vector<int>(std::begin(kOutcomeIds), std::end(kOutcomeIds)))
    {
        addServer(1, "S1");
        addDevice(1, 7);
    }

    // Calls the handler directly, then pumps so that the events it queued reach the recorder. The
    // event must be left skipped, or other handlers bound to the same id would not get it.
    void deliverBindAck(std::int32_t result, std::uint32_t address = 7)
    {
        wxThreadEvent e = eventWith(EVENT_BIND_ACK, bindAck(address, 1, result));
        use->handleBindAck(e);
        EXPECT_TRUE(e.GetSkipped()) << "the control server's waiters share the id";
        TestEventLoop::pumpEvents();
    }

    // The texts of the queued message boxes.
    std::vector<wxString> messages() const
    {
        std::vector<wxString> out;
        for (std::size_t i = 0; i < rec.size(); ++i) {
            MessageBoxEvent m;
            if (rec.at(i).GetId() == EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX && rec.payload(i, m)) {
                EXPECT_EQ(m.style, 0x204);
                out.push_back(m.message);
            }
        }
        return out;
    }

    // The rule for this one device, made of serial and address; "/AutoShare/S1" without an address
    // is the rule for the whole server.
    wxString portRule() { return setting("/AutoShare/S1.7"); }

    EventRecorder rec;
    LogCapture log;
};

// ---- use ----

TEST_F(DeviceUseTest, UseMakesTheBridgeOnceAndQueuesTheBindRequest)
{
    useFakeBridge();
    for (int i = 0; i < 2; ++i) {
        wxThreadEvent e = eventWith(EVENT_USE_DEVICE, device(7, 1));
        use->handleUseDevice(e);
    }
    TestEventLoop::pumpEvents();
    EXPECT_EQ(bridgesMade, 1);
    ASSERT_NE(lastBridge, nullptr);
    EXPECT_EQ(lastBridge->starts, 1);
    EXPECT_EQ(app->getClientDriver(), lastBridge);
    ASSERT_EQ(rec.count(EVENT_PERFORM_USE_DEVICE), 2u);
    QualifiedAddressPayload p;
    ASSERT_TRUE(rec.payload(0, p));
    EXPECT_EQ(p, device(7, 1));
}

TEST_F(DeviceUseTest, UseGoesNoFurtherWhenTheBridgeCannotStart)
{
    useFakeBridge(false);
    wxThreadEvent e = eventWith(EVENT_USE_DEVICE, device(7, 1));
    use->handleUseDevice(e);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(bridgesMade, 1);
    EXPECT_EQ(app->getClientDriver(), nullptr) << "a bridge that did not start is deleted";
    EXPECT_EQ(rec.size(), 0u);
}

// A control request waiting for the use hears at once that nothing can be
// attached, instead of running into its time-out.
TEST_F(DeviceUseTest, UseWithoutARunningBridgeAnswersItsWaiterWithTheReason)
{
    struct WaiterServer : IPCServer {
        using IPCServer::IPCServer;
        bool start() override { return true; }
        void connectionThreadRoutine() override {}
    };
    useFakeBridge(false);
    app->adoptIpcServer(std::make_unique<WaiterServer>(app.get(), false));
    std::unique_ptr<ListenFor> waiter(app->getIpcServer()->addListener(7, 1, ListenFor::KIND_IN_USE));
    std::unique_ptr<ListenFor> other(app->getIpcServer()->addListener(8, 1, ListenFor::KIND_IN_USE));
    wxThreadEvent e = eventWith(EVENT_USE_DEVICE, device(7, 1));
    use->handleUseDevice(e);
    TestEventLoop::pumpEvents();
    {
        std::lock_guard<std::mutex> lock(waiter->mutex);
        EXPECT_TRUE(waiter->answered);
        EXPECT_EQ(waiter->response, "FAILED: USB device bridge not running");
    }
    {
        std::lock_guard<std::mutex> lock(other->mutex);
        EXPECT_FALSE(other->answered) << "another device's use still waits";
    }
    EXPECT_EQ(log.countContaining("Device 7 of connection 1 not used: the USB device bridge is not running"), 1u);
    EXPECT_EQ(rec.count(EVENT_PERFORM_USE_DEVICE), 0u);
    app->adoptIpcServer(nullptr); // before its waiters go
}

TEST_F(DeviceUseTest, UseOfADeviceNotInTheTableSendsNothing)
{
    useFakeBridge();
    // The first target is an unknown address on a known connection, the second a known address on
    // a connection that was never added.
    for (const QualifiedAddressPayload& target : {device(8, 1), device(7, 2)}) {
        wxThreadEvent e = eventWith(EVENT_USE_DEVICE, target);
        use->handleUseDevice(e);
    }
    StringPayload text;
    text.string = "7";
    // A payload of another type has to be recognised and dropped, although its text looks like the
    // address of an existing device.
    wxThreadEvent wrongPayload = eventWith(EVENT_USE_DEVICE, text);
    use->handleUseDevice(wrongPayload);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.size(), 0u);
}

TEST_F(DeviceUseTest, TheApplicationHandlersReachTheirLogic)
{
    useFakeBridge();
    LocalApplicationInternals::bindHandlers(*app);
    wxThreadEvent e = eventWith(EVENT_USE_DEVICE, device(7, 1));
    TestEventLoop::app().ProcessEvent(e);
    wxThreadEvent ack = eventWith(EVENT_BIND_ACK, bindAck(7, 1, BindAckEvent::RESULT_ERROR));
    TestEventLoop::app().ProcessEvent(ack);
    EXPECT_TRUE(ack.GetSkipped());
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.count(EVENT_PERFORM_USE_DEVICE), 1u);
    EXPECT_EQ(messages(), std::vector<wxString>{errorUsingText()});
}

// ---- bind answers without auto-use ----

struct PlainOutcome {
    std::int32_t result;
    // The exact ids in queue order; an empty list means the result causes none of the watched
    // events.
    std::vector<int> events;
    wxString message; // empty: none
};

TEST_F(DeviceUseTest, EachBindResultWithoutAutoUse)
{
    // No rule has been written at this point, so auto-use does not apply and each result shows its
    // plain outcome.
    const PlainOutcome cases[] = {
        {BindAckEvent::RESULT_BOUND, {}, ""},
        {BindAckEvent::RESULT_ERROR, {EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX}, errorUsingText()},
        {BindAckEvent::RESULT_NOT_AUTHORIZED,
         {EVENT_DISPLAY_COALESCABLE_MESSAGE_BOX},
         "You are not authorized to access this device."},
        {BindAckEvent::RESULT_PASSWORD_REQUIRED, {EVENT_REQUEST_DEVICE_PASSWORD}, ""},
        {BindAckEvent::RESULT_WRONG_PASSWORD, {EVENT_REQUEST_DEVICE_PASSWORD}, ""},
        {BindAckEvent::RESULT_IN_USE, {}, ""},
    };
    for (const PlainOutcome& c : cases) {
        SCOPED_TRACE(c.result);
        rec.clear();
        deliverBindAck(c.result);
        EXPECT_EQ(rec.ids(), c.events);
        if (!c.message.empty()) {
            EXPECT_EQ(messages(), std::vector<wxString>{c.message});
        }
        RequestDevicePasswordPayload ask;
        // Reading the payload fails unless the first event is a password request, so these checks
        // run for the two password results and are passed over for the others.
        if (rec.payload(0, ask)) {
            EXPECT_EQ(ask.address, 7u);
            EXPECT_EQ(ask.connectionId, 1u);
            EXPECT_EQ(ask.wrongPassword, c.result == BindAckEvent::RESULT_WRONG_PASSWORD);
        }
        // Without auto-use an error is shown once and no later attempt is scheduled.
        EXPECT_TRUE(poster->posts.empty());
    }
    EXPECT_EQ(portRule(), "<missing>") << "no rule is written when auto-use does not apply";
}

TEST_F(DeviceUseTest, ARefusalForAddressZeroOnlyShowsTheError)
{
    // With this rule on, auto-use would apply to a normal device. Address 0 has to bypass that:
    // each result gives the same error box, and the rule keeps its value.
    app->writeString("/AutoShare/All", "1");
    for (std::int32_t result : {1, 4, 6, 7, 8}) {
        rec.clear();
        deliverBindAck(result, 0);
        EXPECT_EQ(messages(), std::vector<wxString>{errorUsingText()}) << result;
        EXPECT_EQ(rec.size(), 1u);
    }
    EXPECT_EQ(setting("/AutoShare/All"), "1");
}

TEST_F(DeviceUseTest, AnErrorForADeviceNotInTheTableShowsTheBareMessage)
{
    deliverBindAck(BindAckEvent::RESULT_ERROR, 99);
    EXPECT_EQ(messages(), std::vector<wxString>{"There was a error using this device.\n"});
}

// ---- bind answers while auto-use applies ----

TEST_F(DeviceUseTest, AnErrorOfAnAutoUsedDeviceIsRetriedInsteadOfShown)
{
    struct Case {
        const char* setting; // "/General/RetryAutoUseDelaySec", nullptr: absent
        int expectedMs;
    };
    // The setting is in seconds, so "5" gives 5000 ms. An absent, zero or non-numeric value gives
    // 2000 ms. The absent case has to come first, because the loop writes the setting but does not
    // remove it.
    const Case cases[] = {{nullptr, 2000}, {"0", 2000}, {"abc", 2000}, {"5", 5000}, {"10", 10000}};
    app->writeString("/AutoShare/S1.7", "1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "absent");
        if (c.setting)
            app->writeString("/General/RetryAutoUseDelaySec", c.setting);
        rec.clear();
        poster->posts.clear();
        deliverBindAck(BindAckEvent::RESULT_ERROR);
        EXPECT_TRUE(messages().empty());
        ASSERT_EQ(poster->posts.size(), 1u);
        EXPECT_EQ(poster->posts[0].delay.count(), c.expectedMs);
        EXPECT_EQ(poster->posts[0].event->GetId(), EVENT_USE_DEVICE);
        // Plays the part of the elapsed delay: the recorded event is queued now and arrives as a
        // fresh use request for the same device.
        poster->fire();
        ASSERT_TRUE(rec.waitFor(EVENT_USE_DEVICE));
        QualifiedAddressPayload p;
        ASSERT_TRUE(rec.payload(rec.size() - 1, p));
        EXPECT_EQ(p, device(7, 1));
    }
    // The log is not cleared between cases, so the expected count is one line for each of them.
    EXPECT_EQ(log.countContaining("Retrying to use device at address 7 on server server (10.0.0.5:7575), the previous "
                                  "bind failed with an error (see server log)"),
              std::size(cases));
    // An error leaves the rule on, unlike the refusals tested below.
    EXPECT_EQ(portRule(), "1");
}

TEST_F(DeviceUseTest, InUseSwitchesEveryRuleOfTheDeviceOff)
{
    // One rule is enough to make auto-use apply, here the one for the whole server.
    app->writeString("/AutoShare/S1", "1");
    deliverBindAck(BindAckEvent::RESULT_IN_USE);
    // From the widest rule to the rule for one port. The four that were absent are written as "0"
    // too; 24577 and 1027 are the device's product and vendor ids, 0x6001 and 0x0403.
    for (const char* key : {"/AutoShare/All", "/AutoShare/S1", "/AutoShare/S1.24577.1027.7", "/AutoShare/S1.24577.1027",
                            "/AutoShare/S1.7"})
        EXPECT_EQ(setting(key), "0") << key;
    EXPECT_EQ(rec.size(), 0u) << "nothing is shown";
}

TEST_F(DeviceUseTest, UnauthorisedUnderTheAllRuleIsOnlyLogged)
{
    app->writeString("/AutoShare/All", "1");
    deliverBindAck(BindAckEvent::RESULT_NOT_AUTHORIZED);
    // The rule for all devices survives, because it still serves the others. The narrower rules
    // that name this device are written as "0", while the rule for the whole server is not
    // created.
    EXPECT_EQ(setting("/AutoShare/All"), "1");
    EXPECT_EQ(setting("/AutoShare/S1.7"), "0");
    EXPECT_EQ(setting("/AutoShare/S1.24577.1027.7"), "0");
    EXPECT_EQ(setting("/AutoShare/S1.24577.1027"), "0");
    EXPECT_EQ(setting("/AutoShare/S1"), "<missing>");
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(log.countContaining("Note, you are auto-using server '10.0.0.5' but you are not authorized to use "
                                  "attached device 'Device 7'"),
              1u);
}

TEST_F(DeviceUseTest, UnauthorisedUnderAPortRuleSwitchesItOffAndShowsTheMessage)
{
    // Here the user chose this very device, so the refusal is shown as a box, where the rule for
    // all devices led to a log line.
    app->writeString("/AutoShare/S1.7", "1");
    deliverBindAck(BindAckEvent::RESULT_NOT_AUTHORIZED);
    EXPECT_EQ(portRule(), "0");
    EXPECT_EQ(messages(), std::vector<wxString>{"You are not authorized to access this device."});
}

TEST_F(DeviceUseTest, PasswordRefusalOfAnAutoUsedDevice)
{
    // Without a stored password the rules go and the user is asked.
    app->writeString("/AutoShare/S1.7", "1");
    // The rule for all devices was absent before and is now written as "0", together with the port
    // rule.
    deliverBindAck(BindAckEvent::RESULT_PASSWORD_REQUIRED);
    EXPECT_EQ(setting("/AutoShare/All"), "0");
    EXPECT_EQ(portRule(), "0");
    EXPECT_EQ(rec.ids(), std::vector<int>{EVENT_REQUEST_DEVICE_PASSWORD});

    // With one, the rules stay and the password goes to the server.
    app->writeString("/AutoShare/S1.7", "1");
    app->writeString("/General/PresavedPasswords", "S1.7,secret");
    rec.clear();
    // Nothing has been sent for this device yet, so even a wrong-password answer leads to sending
    // the stored password, not to deleting it.
    deliverBindAck(BindAckEvent::RESULT_WRONG_PASSWORD);
    EXPECT_EQ(portRule(), "1");
    EXPECT_EQ(rec.ids(), std::vector<int>{EVENT_SEND_DEVICE_PASSWORD});
}

TEST_F(DeviceUseTest, AZeroRuleDoesNotMakeAutoUseApply)
{
    // Neither "0" nor "true" switches a rule on, so the error is shown and no retry is scheduled.
    app->writeString("/AutoShare/All", "0");
    app->writeString("/AutoShare/S1.7", "true");
    deliverBindAck(BindAckEvent::RESULT_ERROR);
    EXPECT_EQ(messages(), std::vector<wxString>{errorUsingText()});
    EXPECT_TRUE(poster->posts.empty());
}

// ---- deferral ----

TEST_F(DeviceUseTest, ADeferredDeviceIsUsedOnceForEachDeferralWhenReportedFree)
{
    for (int i = 0; i < 2; ++i) {
        wxThreadEvent e = eventWith(EVENT_DEFER_DEVICE_USE, device(7, 1));
        use->handleDeferDeviceUse(e);
    }
    ASSERT_EQ(app->getServerTable()->deferredDevices().size(), 2u);

    app->getServerTable()->applyDeviceEvent(report(1, 7, DeviceEvent::STATE_PRESENT));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.count(EVENT_USE_DEVICE), 1u);
    EXPECT_EQ(app->getServerTable()->deferredDevices().size(), 1u);

    // In use (by anyone): the entry goes without a use.
    app->getServerTable()->applyDeviceEvent(report(1, 7, DeviceEvent::STATE_PRESENT | DeviceEvent::STATE_IN_USE));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.count(EVENT_USE_DEVICE), 1u);
    EXPECT_TRUE(app->getServerTable()->deferredDevices().empty());
}

// ---- stop using ----

TEST_F(DeviceUseTest, StoppingAnOwnDeviceSwitchesTheRulesThatCoverItOff)
{
    addDevice(1, 9, 0x0403, 0x6001, 3, true);
    // Covers three states of a rule: on becomes "0", an existing "0" stays, and an absent one is
    // not created. The in-use answer differs in that it writes absent rules as well.
    app->writeString("/AutoShare/All", "1");
    app->writeString("/AutoShare/S1.9", "0");
    wxThreadEvent e = eventWith(EVENT_STOP_USING_DEVICE, device(9, 1));
    use->handleStopUsingDevice(e);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(setting("/AutoShare/All"), "0");
    EXPECT_EQ(setting("/AutoShare/S1.9"), "0");
    EXPECT_EQ(setting("/AutoShare/S1"), "<missing>") << "rules that were absent stay absent";
    ASSERT_EQ(rec.ids(), std::vector<int>{EVENT_PERFORM_STOP_USING_DEVICE});
    QualifiedAddressPayload p;
    ASSERT_TRUE(rec.payload(0, p));
    EXPECT_EQ(p, device(9, 1));
}

TEST_F(DeviceUseTest, StoppingSomeoneElsesDeviceNeedsAdministratorOrServiceMode)
{
    addDevice(1, 9, 0x0403, 0x6001, 3, false);
    struct Case {
        bool admin, daemon;
        QualifiedAddressPayload target;
        bool sent;
    };
    const Case cases[] = {
        {true, false, device(9, 1), true},    {false, true, device(9, 1), true},  {false, false, device(9, 1), false},
        {false, false, device(50, 1), false}, {true, false, device(50, 1), true}, {true, false, device(9, 4), true},
        {false, false, device(9, 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.admin << c.daemon << " " << c.target.address << "/"
                                        << c.target.connectionId);
        startedWith({c.admin ? "-a" : "", c.daemon ? "-n" : ""});
        rec.clear();
        wxThreadEvent e = eventWith(EVENT_STOP_USING_DEVICE, c.target);
        use->handleStopUsingDevice(e);
        TestEventLoop::pumpEvents();
        EXPECT_EQ(rec.count(EVENT_PERFORM_STOP_USING_DEVICE), c.sent ? 1u : 0u);
    }
}

// ---- unbind answers ----

TEST_F(DeviceUseTest, AnUnbindWithResultTwoOfAnOwnDeviceMeansKickedOff)
{
    addDevice(1, 9, 0x0403, 0x6001, 3, true);
    addDevice(1, 10, 0x0403, 0x6001, 3, false);
    struct Case {
        std::uint32_t address;
        std::int32_t result;
        bool kicked;
    };
    const Case cases[] = {{9, 0, false}, {9, 1, false}, {10, 2, false}, {77, 2, false}, {9, 2, true}};
    for (const Case& c : cases) {
        UnbindAckEvent ack;
        ack.address = c.address;
        ack.connectionId = 1;
        ack.result = c.result;
        wxThreadEvent e = eventWith(EVENT_UNBIND_ACK, ack);
        use->handleUnbindAck(e);
        EXPECT_EQ(app->getServerTable()->kickedOffDevices().size(), c.kicked ? 1u : 0u) << c.address << " " << c.result;
    }
    EXPECT_EQ(app->getServerTable()->kickedOffDevices().front(), device(9, 1));
    EXPECT_EQ(log.countContaining("You were just kicked off"), 1u);
    EXPECT_EQ(log.countContaining("You were just kicked off 'Device 9'"), 1u);
}

// ---- ignore and rename ----

TEST_F(DeviceUseTest, IgnoreGoesToTheServerUnchanged)
{
    IgnoreDevicePayload p;
    // These ids match no device in the table, so the request has to go out without a lookup.
    p.idVendor = 0x1234;
    p.idProduct = 0x5678;
    p.connectionId = 1;
    p.deviceSerial = "XYZ";
    p.qualifyBySerial = true;
    wxThreadEvent e = eventWith(EVENT_IGNORE_DEVICE, p);
    use->handleIgnoreDevice(e);
    TestEventLoop::pumpEvents();
    IgnoreDevicePayload sent;
    ASSERT_TRUE(rec.payload(0, sent));
    EXPECT_EQ(sent, p);
}

TEST_F(DeviceUseTest, RenameFollowsTheNicknameQualification)
{
    AddressConnIdStringPayload p;
    p.address = 7;
    p.connectionId = 1;
    p.string = "Printer";
    struct Case {
        // The settings written by one case stay for the next. The rows are ordered so that an
        // absent value is really absent: the serial setting is first written in the third row.
        const char* byAddress; // nullptr: absent
        const char* bySerial;
        // Zero stands for the device's own ids, 0x0403 and 0x6001, in the checks below.
        std::uint16_t ids;
        wxString serial;
    };
    // With the address setting on, both ids become 0xFFFF and the serial is empty, although the
    // serial setting is still absent. With both off, the device's ids are sent and the serial
    // stays empty.
    const Case cases[] = {
        {nullptr, nullptr, 0, "DS7"}, // defaults: ids and serial of the device
        {"1", nullptr, 0xFFFF, ""},
        {"0", "0", 0, ""},
    };
    for (const Case& c : cases) {
        if (c.byAddress)
            app->writeString("/General/QualifyNicknameByAddress", c.byAddress);
        if (c.bySerial)
            app->writeString("/General/QualifyNicknameBySerial", c.bySerial);
        rec.clear();
        wxThreadEvent e = eventWith(EVENT_DEVICE_RENAME, p);
        use->handleDeviceRename(e);
        TestEventLoop::pumpEvents();
        SetDeviceNicknamePayload n;
        ASSERT_TRUE(rec.payload(0, n));
        EXPECT_EQ(n.address, 7u);
        EXPECT_EQ(n.connectionId, 1u);
        EXPECT_EQ(n.idVendor, c.ids ? c.ids : 0x0403);
        EXPECT_EQ(n.idProduct, c.ids ? c.ids : 0x6001);
        EXPECT_EQ(n.deviceSerial, c.serial);
        EXPECT_EQ(n.nickname, "Printer");
    }

    rec.clear();
    // The ids and serial come from the device's record, so a rename for an address without one
    // sends nothing.
    p.address = 99;
    wxThreadEvent missing = eventWith(EVENT_DEVICE_RENAME, p);
    use->handleDeviceRename(missing);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.size(), 0u);
}

} // namespace
