// Auto-use rules: which devices a server's reports make the client use, with
// and without the delay, the switches and what switching a rule off does.

#include "DeviceUseFixture.h"

#include "app/AutoUseRules.h"
#include "app/AutoUseView.h"
#include "events/ClearAutoUsePayload.h"
#include "events/StringPayload.h"
#include "events/ToggleAutoUsePayload.h"

#include <climits>
#include <functional>
#include <gtest/gtest.h>
#include <map>

namespace {

// The rule keys in the tables below spell these ids in decimal with the product first, so a device
// of server S1 gives "S1.24577.1027.65537" under /AutoShare. The keys are written out as literals,
// so a new value here needs the same change in each of them.
constexpr std::uint16_t kVendor = 1027;   // 0x0403
constexpr std::uint16_t kProduct = 24577; // 0x6001
constexpr std::uint32_t kAddress = 65537;
// A report leads to a use when the present bit is set and the in-use bit is not. The table below
// also reports STATE_IN_USE alone, which must use nothing.
constexpr std::uint8_t kFree = DeviceEvent::STATE_PRESENT;
constexpr std::uint8_t kInUse = DeviceEvent::STATE_PRESENT | DeviceEvent::STATE_IN_USE;

class AutoUseRulesTest : public DeviceUseFixture {
protected:
    // The toggle events are recorded as well because a request that names a device or server is
    // answered with a toggle event. Server 1 with serial S1 exists before each test, and most
    // payloads and keys below refer to it.
    AutoUseRulesTest()
        : rec({EVENT_USE_DEVICE, EVENT_TOGGLE_AUTO_USE_HUB, EVENT_TOGGLE_AUTO_USE_DEVICE,
               EVENT_TOGGLE_AUTO_USE_DEVICE_PORT, EVENT_TOGGLE_AUTO_USE_PORT})
    {
        addServer(1, "S1");
    }

    AutoUseRules& rules() { return use->autoUse(); }

    // A report of the device through the table's own handling.
    void reported(std::uint32_t address, std::uint8_t state, std::uint16_t connectionId = 1)
    {
        app->getServerTable()->applyDeviceEvent(report(connectionId, address, state, kVendor, kProduct));
        TestEventLoop::pumpEvents();
    }

    // Picks the uses out of a recorder that may also hold toggle events. Duplicates are kept, so
    // the size tells how many uses were asked for and not how many devices are concerned.
    std::vector<QualifiedAddressPayload> usesQueued() const
    {
        std::vector<QualifiedAddressPayload> out;
        for (std::size_t i = 0; i < rec.size(); ++i) {
            QualifiedAddressPayload p;
            if (rec.at(i).GetId() == EVENT_USE_DEVICE && rec.payload(i, p))
                out.push_back(p);
        }
        return out;
    }

    // Names the device at server S1 as a menu or request would. The state matters as much as the
    // ids: switching a rule on with kFree uses the device at once, while kInUse only stores the
    // rule.
    ToggleAutoUsePayload togglePayload(std::uint32_t address, std::uint8_t state)
    {
        ToggleAutoUsePayload p;
        p.serverSerial = "S1";
        p.serverName = "server";
        p.idProduct = kProduct;
        p.idVendor = kVendor;
        p.address = address;
        p.connectionId = 1;
        p.state = state;
        return p;
    }

    // Calls the handler directly, then pumps so that the uses it queued are in rec on return. An
    // id without a case of its own goes to the server handler. The switch for all devices is not
    // reached from here, since its event carries no payload.
    void toggle(int id, const ToggleAutoUsePayload& p)
    {
        wxThreadEvent e = eventWith(id, p);
        switch (id) {
        case EVENT_TOGGLE_AUTO_USE_DEVICE_PORT:
            rules().handleToggleAutoUseDevicePort(e);
            break;
        case EVENT_TOGGLE_AUTO_USE_DEVICE:
            rules().handleToggleAutoUseDevice(e);
            break;
        case EVENT_TOGGLE_AUTO_USE_PORT:
            rules().handleToggleAutoUsePort(e);
            break;
        default:
            rules().handleToggleAutoUseHub(e);
            break;
        }
        TestEventLoop::pumpEvents();
    }

    EventRecorder rec;
};

// ---- the rules against device reports ----

struct RuleCase {
    const char* name;
    std::map<wxString, wxString> settings;
    std::uint32_t address;
    std::uint8_t state;
    // When false, neither an immediate nor a delayed use may appear, and delayMs is not looked at.
    bool used;
    int delayMs; // -1: queued at once
};

TEST_F(AutoUseRulesTest, TableOfRulesAgainstDeviceReports)
{
    // One rule that is on is enough, and a rule is on only when its text is exactly "1". Leaving a
    // part out of the key widens the rule: "S1.24577.1027" also matches the device at address 5,
    // while "S1.24577.1027.65537" does not. A delay is read from its leading digits, so "3s" gives
    // 3000 ms, and "abc" counts as zero and uses the device at once.
    const RuleCase cases[] = {
        {"no rule", {}, kAddress, kFree, false, -1},
        {"all", {{"/AutoShare/All", "1"}}, kAddress, kFree, true, -1},
        {"zero never vetoes",
         {{"/AutoShare/All", "1"}, {"/AutoShare/S1.24577.1027.65537", "0"}},
         kAddress,
         kFree,
         true,
         -1},
        {"server", {{"/AutoShare/S1", "1"}}, kAddress, kFree, true, -1},
        {"another server", {{"/AutoShare/S2", "1"}}, kAddress, kFree, false, -1},
        {"devicePort", {{"/AutoShare/S1.24577.1027.65537", "1"}}, kAddress, kFree, true, -1},
        {"devicePort elsewhere", {{"/AutoShare/S1.24577.1027.65537", "1"}}, 5, kFree, false, -1},
        {"device", {{"/AutoShare/S1.24577.1027", "1"}}, 5, kFree, true, -1},
        {"port", {{"/AutoShare/S1.65537", "1"}}, kAddress, kFree, true, -1},
        {"vendor first is not a key", {{"/AutoShare/S1.1027.24577", "1"}}, kAddress, kFree, false, -1},
        {"true is off", {{"/AutoShare/All", "true"}}, kAddress, kFree, false, -1},
        {"blank and one is off", {{"/AutoShare/All", " 1"}}, kAddress, kFree, false, -1},
        {"in use", {{"/AutoShare/All", "1"}}, kAddress, kInUse, false, -1},
        {"not present", {{"/AutoShare/All", "1"}}, kAddress, DeviceEvent::STATE_IN_USE, false, -1},
        {"delay", {{"/AutoShare/All", "1"}, {"/General/AutoUseDelaySec", "5"}}, kAddress, kFree, true, 5000},
        {"delay not a number",
         {{"/AutoShare/All", "1"}, {"/General/AutoUseDelaySec", "abc"}},
         kAddress,
         kFree,
         true,
         -1},
        {"delay with trailing text",
         {{"/AutoShare/S1", "1"}, {"/General/AutoUseDelaySec", "3s"}},
         kAddress,
         kFree,
         true,
         3000},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one application. Without this reset the "1" left by the "server" row
        // would still be on in "another server" and use the device there.
        app->settings().deleteGroup("/AutoShare", false);
        app->settings().deleteEntry("/General/AutoUseDelaySec", false);
        for (const auto& [key, value] : c.settings)
            app->writeString(key, value);
        // Both lists grow across rows, and the checks below expect them empty or holding exactly
        // one entry.
        rec.clear();
        poster->posts.clear();

        reported(c.address, c.state);

        if (!c.used) {
            EXPECT_TRUE(usesQueued().empty());
            EXPECT_TRUE(poster->posts.empty());
            continue;
        }
        // An immediate use must leave nothing with the poster, or the device would be asked for a
        // second time once the delay ran out.
        if (c.delayMs < 0) {
            ASSERT_EQ(usesQueued().size(), 1u);
            EXPECT_EQ(usesQueued()[0], device(c.address, 1));
            EXPECT_TRUE(poster->posts.empty());
        } else {
            EXPECT_TRUE(usesQueued().empty());
            ASSERT_EQ(poster->posts.size(), 1u);
            EXPECT_EQ(poster->posts[0].delay.count(), c.delayMs);
            // Plays the end of the delay without real waiting. The device is queued for use at
            // this point and not earlier.
            poster->fire();
            ASSERT_TRUE(rec.waitFor(EVENT_USE_DEVICE));
            EXPECT_EQ(usesQueued()[0], device(c.address, 1));
        }
    }
}

TEST_F(AutoUseRulesTest, EveryFreeReportIsAUse)
{
    app->writeString("/AutoShare/All", "1");
    // Reports are not compared with earlier ones: two equal free reports give two uses, so a use
    // that came to nothing is tried again at the next report.
    reported(kAddress, kFree);
    reported(kAddress, kFree);
    EXPECT_EQ(usesQueued().size(), 2u);
}

TEST_F(AutoUseRulesTest, AnAutoUsedDeviceWinsOverItsDeferral)
{
    app->writeString("/AutoShare/All", "1");
    app->getServerTable()->deferDevice(device(kAddress, 1));
    reported(kAddress, kFree);
    EXPECT_EQ(usesQueued().size(), 1u);
    EXPECT_EQ(app->getServerTable()->deferredDevices().size(), 1u) << "the rule's use; the deferral stays";
}

TEST_F(AutoUseRulesTest, AKickedOffDeviceWaitsBeforeItIsUsedAgain)
{
    app->writeString("/AutoShare/All", "1");
    app->getServerTable()->noteKickedOff(device(kAddress, 1));
    reported(kAddress, kFree);
    EXPECT_TRUE(usesQueued().empty());
    ASSERT_EQ(poster->posts.size(), 1u);
    EXPECT_EQ(poster->posts[0].delay.count(), 3000);
    EXPECT_TRUE(app->getServerTable()->kickedOffDevices().empty());

    // With a delay set, the delay is used and the record stays.
    poster->posts.clear();
    app->getServerTable()->noteKickedOff(device(kAddress, 1));
    app->writeString("/General/AutoUseDelaySec", "5");
    reported(kAddress, kFree);
    ASSERT_EQ(poster->posts.size(), 1u);
    EXPECT_EQ(poster->posts[0].delay.count(), 5000);
    EXPECT_EQ(app->getServerTable()->kickedOffDevices().size(), 1u);
}

// The bridge found no free port: the device is released, and its server
// reports it free again (as often as it likes); the rule takes it once per
// retry delay, or at once when a port is given back.
TEST_F(AutoUseRulesTest, ADeviceWithoutAPortIsTriedAgainOncePerRetryDelay)
{
    app->writeString("/AutoShare/All", "1");
    app->writeString("/General/RetryAutoUseDelaySec", "5");
    addDevice(1, kAddress + 1, kVendor, kProduct, kInUse); // taken meanwhile: not used on a freed port

    rules().holdForPort(kAddress, 1);
    rules().holdForPort(kAddress + 1, 1);
    reported(kAddress, kFree);
    reported(kAddress, kFree);
    EXPECT_TRUE(usesQueued().empty());
    ASSERT_EQ(poster->posts.size(), 1u) << "one retry, however many free reports";
    EXPECT_EQ(poster->posts[0].delay.count(), 5000);

    // The retry failed again for want of a port: one more, a delay later.
    nowMs += 5000;
    poster->posts.clear();
    rules().holdForPort(kAddress, 1);
    nowMs += 1000;
    reported(kAddress, kFree);
    ASSERT_EQ(poster->posts.size(), 1u);
    EXPECT_EQ(poster->posts[0].delay.count(), 4000);

    // A port is given back (on the bridge's thread): the free device is used now.
    poster->posts.clear();
    rules().portFreed();
    EXPECT_TRUE(usesQueued().empty()) << "used on the main thread";
    TestEventLoop::pumpEvents();
    const std::vector<QualifiedAddressPayload> uses = usesQueued();
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].address, kAddress);
    // No longer held: its next free report is an ordinary use.
    reported(kAddress, kFree);
    reported(kAddress + 1, kFree);
    EXPECT_EQ(usesQueued().size(), 3u);
    EXPECT_TRUE(poster->posts.empty());
}

// ---- switches ----

TEST_F(AutoUseRulesTest, SwitchingAllOnUsesEveryFreeDeviceAndOffStopsTheRule)
{
    // Two free devices on different servers and one in use: the rule for all must reach both
    // servers and skip device 2, which leaves two uses.
    addServer(2, "S2");
    addDevice(1, 1, kVendor, kProduct, kFree);
    addDevice(1, 2, kVendor, kProduct, kInUse);
    addDevice(2, 3, kVendor, kProduct, kFree);
    wxThreadEvent e(wxEVT_THREAD, EVENT_TOGGLE_AUTO_USE_ALL);
    // The event says nothing about on or off; the handler flips what is stored. The missing entry
    // becomes "1" here, and the same event sent again below makes it "0".
    rules().handleToggleAutoUseAll(e);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(setting("/AutoShare/All"), "1");
    std::vector<QualifiedAddressPayload> uses = usesQueued();
    ASSERT_EQ(uses.size(), 2u);
    // The uses are looked up by value, so the order in which servers and devices are visited is
    // left open.
    EXPECT_NE(std::find(uses.begin(), uses.end(), device(1, 1)), uses.end());
    EXPECT_NE(std::find(uses.begin(), uses.end(), device(3, 2)), uses.end());

    rec.clear();
    rules().handleToggleAutoUseAll(e);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(setting("/AutoShare/All"), "0");
    EXPECT_TRUE(usesQueued().empty()) << "switching off stops nothing and uses nothing";

    reported(1, kFree);
    EXPECT_TRUE(usesQueued().empty()) << "the rule is off";
}

TEST_F(AutoUseRulesTest, SwitchingADeviceRuleKeepsOneDeviceLevelRuleAndOffStopsIt)
{
    // The three device-level rules exclude each other: switching one of them writes its own key
    // and sets the two in others to "0".
    struct Case {
        int id;
        const char* own;
        const char* others[2];
    };
    const Case cases[] = {
        {EVENT_TOGGLE_AUTO_USE_DEVICE_PORT,
         "/AutoShare/S1.24577.1027.65537",
         {"/AutoShare/S1.24577.1027", "/AutoShare/S1.65537"}},
        {EVENT_TOGGLE_AUTO_USE_DEVICE,
         "/AutoShare/S1.24577.1027",
         {"/AutoShare/S1.24577.1027.65537", "/AutoShare/S1.65537"}},
        {EVENT_TOGGLE_AUTO_USE_PORT,
         "/AutoShare/S1.65537",
         {"/AutoShare/S1.24577.1027.65537", "/AutoShare/S1.24577.1027"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        // Starting from an empty group shows that the other two keys are written as "0" even when
        // they had no entry before.
        app->settings().deleteGroup("/AutoShare", false);
        rec.clear();
        toggle(c.id, togglePayload(kAddress, kFree));
        EXPECT_EQ(setting(c.own), "1");
        for (const char* other : c.others)
            EXPECT_EQ(setting(other), "0") << other;
        EXPECT_EQ(usesQueued().size(), 1u) << "a free device is used at once";

        rec.clear();
        // The payload still says the device is free, so the missing use comes from the switch
        // going off and not from the device's state.
        toggle(c.id, togglePayload(kAddress, kFree));
        EXPECT_EQ(setting(c.own), "0");
        for (const char* other : c.others)
            EXPECT_EQ(setting(other), "0") << other;
        EXPECT_TRUE(usesQueued().empty());

        reported(kAddress, kFree);
        EXPECT_TRUE(usesQueued().empty()) << "switched off, the rule uses nothing";
    }
}

TEST_F(AutoUseRulesTest, ADeviceInUseIsTakenAtItsNextFreeReport)
{
    // The rule is stored but the device is taken, so nothing is queued yet. The later report finds
    // the stored rule by itself; no pending request has to be remembered.
    toggle(EVENT_TOGGLE_AUTO_USE_DEVICE, togglePayload(kAddress, kInUse));
    EXPECT_EQ(setting("/AutoShare/S1.24577.1027"), "1");
    EXPECT_TRUE(usesQueued().empty());
    reported(kAddress, kFree);
    EXPECT_EQ(usesQueued().size(), 1u);
}

TEST_F(AutoUseRulesTest, SwitchingAServerOnUsesTheFreeDevicesOfEveryMatchingRecord)
{
    // Records 1 and 2 share the serial S1 under different names, and record 3 has another serial.
    // Without qualification by name the serial alone is the server key, so the switch uses devices
    // 1 and 2 although the payload names only "server".
    addServer(2, "S1", "other-name");
    addServer(3, "S3");
    addDevice(1, 1, kVendor, kProduct, kFree);
    addDevice(2, 2, kVendor, kProduct, kFree);
    addDevice(3, 3, kVendor, kProduct, kFree);
    ToggleAutoUsePayload p;
    p.serverSerial = "S1";
    p.serverName = "server";
    toggle(EVENT_TOGGLE_AUTO_USE_HUB, p);
    EXPECT_EQ(setting("/AutoShare/S1"), "1");
    EXPECT_EQ(usesQueued().size(), 2u) << "both records with serial S1";

    rec.clear();
    toggle(EVENT_TOGGLE_AUTO_USE_HUB, p);
    EXPECT_EQ(setting("/AutoShare/S1"), "0");
    EXPECT_TRUE(usesQueued().empty());
}

TEST_F(AutoUseRulesTest, QualifiedServerKeys)
{
    app->setServerKeyQualifiers(true, true);
    addServer(2, "S9", "office", "eth0");
    addDevice(2, 4, kVendor, kProduct, kFree);
    ToggleAutoUsePayload p;
    p.serverSerial = "S9";
    p.serverName = "office";
    p.serverInterfaceName = "eth0";
    toggle(EVENT_TOGGLE_AUTO_USE_HUB, p);
    EXPECT_EQ(setting("/AutoShare/office|eth0"), "1");
    EXPECT_EQ(usesQueued().size(), 1u);

    // A server key from the server's own texts cannot leave its group.
    app->setServerKeyQualifiers(true, false);
    addServer(4, "x", "..");
    ToggleAutoUsePayload dotdot;
    dotdot.serverName = "..";
    toggle(EVENT_TOGGLE_AUTO_USE_HUB, dotdot);
    EXPECT_EQ(setting("/AutoShare/__"), "1");
    addServer(5, "x", "../General/AdminMode");
    ToggleAutoUsePayload escape;
    escape.serverName = "../General/AdminMode";
    toggle(EVENT_TOGGLE_AUTO_USE_HUB, escape);
    EXPECT_EQ(setting("/General/AdminMode"), "<missing>");
    EXPECT_EQ(setting("/AutoShare/.._General_AdminMode"), "1");
}

// ---- requests naming a device or a server ----

TEST_F(AutoUseRulesTest, RequestsForAKnownDeviceBecomeItsSwitch)
{
    DeviceEvent d = addDevice(1, kAddress, kVendor, kProduct, kInUse);
    // A request carries just an address and a connection. Each handler looks the device up and
    // queues the matching toggle event with the ids, server texts and state filled in.
    const std::pair<int, void (AutoUseRules::*)(wxThreadEvent&)> requests[] = {
        {EVENT_TOGGLE_AUTO_USE_DEVICE_PORT, &AutoUseRules::handleAutoUseDevicePort},
        {EVENT_TOGGLE_AUTO_USE_DEVICE, &AutoUseRules::handleAutoUseDevice},
        {EVENT_TOGGLE_AUTO_USE_PORT, &AutoUseRules::handleAutoUsePort},
    };
    for (const auto& [toggleId, handler] : requests) {
        rec.clear();
        wxThreadEvent known = eventWith(EVENT_AUTO_USE_DEVICE, device(kAddress, 1));
        (rules().*handler)(known);
        // No device has this address. The single recorded event below therefore shows both that
        // the known device was answered and that this request was dropped.
        wxThreadEvent unknown = eventWith(EVENT_AUTO_USE_DEVICE, device(kAddress + 1, 1));
        (rules().*handler)(unknown);
        TestEventLoop::pumpEvents();
        ASSERT_EQ(rec.ids(), std::vector<int>{toggleId});
        ToggleAutoUsePayload p;
        ASSERT_TRUE(rec.payload(0, p));
        EXPECT_EQ(p.serverSerial, "S1");
        EXPECT_EQ(p.serverName, "server");
        EXPECT_EQ(p.idProduct, kProduct);
        EXPECT_EQ(p.idVendor, kVendor);
        EXPECT_EQ(p.address, kAddress);
        EXPECT_EQ(p.connectionId, 1u);
        // The state is passed on from the device's record because the toggle handler decides by it
        // whether to use the device at once.
        EXPECT_EQ(p.state, d.state);
    }
}

TEST_F(AutoUseRulesTest, AHubRequestTogglesTheFirstServerOfThatName)
{
    addServer(2, "S2", "lab", "wlan0");
    wxThreadEvent e(wxEVT_THREAD, EVENT_AUTO_USE_HUB);
    e.SetString("lab");
    rules().handleAutoUseHub(e);
    wxThreadEvent unknown(wxEVT_THREAD, EVENT_AUTO_USE_HUB);
    // Names are compared with their case, so "LAB" does not find "lab" and adds no second event.
    unknown.SetString("LAB");
    rules().handleAutoUseHub(unknown);
    TestEventLoop::pumpEvents();
    ASSERT_EQ(rec.ids(), std::vector<int>{EVENT_TOGGLE_AUTO_USE_HUB});
    ToggleAutoUsePayload p;
    ASSERT_TRUE(rec.payload(0, p));
    EXPECT_EQ(p.serverSerial, "S2");
    EXPECT_EQ(p.serverName, "lab");
    EXPECT_EQ(p.serverInterfaceName, "wlan0");
    // A server request concerns no single device, so the device fields keep their zero values.
    EXPECT_EQ(p.address, 0u);
}

TEST_F(AutoUseRulesTest, ClearAllRemovesEveryRuleAndStopsNothing)
{
    app->writeString("/AutoShare/All", "1");
    // A rule that is switched off is still an entry, and clearing must remove it along with those
    // that are on.
    app->writeString("/AutoShare/S1.5", "0");
    ClearAutoUsePayload other;
    // A target other than "*" changes nothing, even when it is the serial of a known server.
    other.target = "S1";
    wxThreadEvent ignored = eventWith(EVENT_CLEAR_AUTO_USE, other);
    rules().handleClearAutoUse(ignored);
    EXPECT_EQ(setting("/AutoShare/All"), "1");

    ClearAutoUsePayload all;
    all.target = "*";
    wxThreadEvent e = eventWith(EVENT_CLEAR_AUTO_USE, all);
    rules().handleClearAutoUse(e);
    EXPECT_EQ(setting("/AutoShare/All"), "<missing>");
    EXPECT_EQ(setting("/AutoShare/S1.5"), "<missing>");
    // The group header must be gone from the file too, not just the entries below it.
    EXPECT_FALSE(settingsFileText().Contains("AutoShare"));
}

TEST_F(AutoUseRulesTest, TheRulesViewFollowsEverySwitch)
{
    // Each step through the real handlers, and the rule then covering the
    // device at kAddress as the view answers it for the LIST and state texts.
    const auto covering = [&] { return app->autoUseView()->forServer("S1").covering(kProduct, kVendor, kAddress); };
    // The steps build on each other and must stay in this order. The server rule outranks the
    // device-at-port rule, and All outranks both; when All goes off, the server rule set two steps
    // earlier shows again. The payloads say the device is in use, so the toggles store rules
    // without using anything.
    const struct {
        const char* what;
        std::function<void()> step;
        AutoUseRule then;
    } steps[] = {
        {"device at port on", [&] { toggle(EVENT_TOGGLE_AUTO_USE_DEVICE_PORT, togglePayload(kAddress, kInUse)); },
         AutoUseRule::DevicePort},
        {"server on", [&] { toggle(EVENT_TOGGLE_AUTO_USE_HUB, togglePayload(kAddress, kInUse)); }, AutoUseRule::Server},
        {"all on",
         [&] {
             wxThreadEvent e(wxEVT_THREAD, EVENT_TOGGLE_AUTO_USE_ALL);
             rules().handleToggleAutoUseAll(e);
         },
         AutoUseRule::All},
        {"all off again",
         [&] {
             wxThreadEvent e(wxEVT_THREAD, EVENT_TOGGLE_AUTO_USE_ALL);
             rules().handleToggleAutoUseAll(e);
         },
         AutoUseRule::Server},
        {"cleared",
         [&] {
             ClearAutoUsePayload all;
             all.target = "*";
             wxThreadEvent e = eventWith(EVENT_CLEAR_AUTO_USE, all);
             rules().handleClearAutoUse(e);
         },
         AutoUseRule::None},
        {"port on", [&] { toggle(EVENT_TOGGLE_AUTO_USE_PORT, togglePayload(kAddress, kInUse)); }, AutoUseRule::Port},
    };
    EXPECT_EQ(covering(), AutoUseRule::None);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.step();
        TestEventLoop::pumpEvents();
        EXPECT_EQ(covering(), s.then);
    }
}

TEST(AutoUseRulesNumbers, LeadingNumber)
{
    // Optional leading space and sign, then digits up to the first other character: "7x" gives 7.
    // Text without leading digits gives 0, and a number too large for int stops at the nearest
    // limit instead of wrapping.
    const std::pair<const char*, int> cases[] = {{"0", 0},
                                                 {"5", 5},
                                                 {"10", 10},
                                                 {"abc", 0},
                                                 {"", 0},
                                                 {"7x", 7},
                                                 {"-3", -3},
                                                 {"+4", 4},
                                                 {" 5", 5},
                                                 {"99999999999", INT_MAX},
                                                 {"-99999999999", INT_MIN}};
    for (const auto& [text, value] : cases)
        EXPECT_EQ(AutoUseRules::leadingNumber(text), value) << text;
}

} // namespace
