// Client hooks (keys, order, running through the shell, storing through a
// custom event), the other custom event texts, and port power.

#include "DeviceUseFixture.h"

#include "app/ClientHooks.h"
#include "app/CustomEvents.h"
#include "app/ShellQuote.h"
#include "events/BindAckEvent.h"
#include "events/PortPowerControlAckPayload.h"
#include "events/PortPowerControlPayload.h"
#include "events/UnbindAckEvent.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using Hook = ClientHooks::Hook;

// A file that cannot be opened reads as empty text, so an empty result may also mean that no
// command created it. Where that difference counts, the tests use exists().
std::string readFile(const wxString& path)
{
    std::ifstream in(path.utf8_string(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const wxString& path)
{
    struct stat st {};
    return ::stat(path.utf8_string().c_str(), &st) == 0;
}

TEST(ClientHookKeys, MostSpecificFirstVendorFirstLowerCaseHex)
{
    // The ids are padded to four hex digits, so 0x0403 becomes "0403" and 1 becomes "0001", while
    // the address stays decimal up to 4294967295. The order of the array is the order in which
    // stored hooks are looked for.
    const std::array<wxString, 3> keys = ClientHooks::hookKeys(Hook::BeforeBind, 0x0403, 0x6001, 7, "S1");
    EXPECT_EQ(keys[0], "/Events/onClientBeforeBind.0403.6001.7.S1");
    EXPECT_EQ(keys[1], "/Events/onClientBeforeBind.0403.6001");
    EXPECT_EQ(keys[2], "/Events/onClientBeforeBind.S1");
    EXPECT_EQ(ClientHooks::hookKeys(Hook::AfterBind, 0x1A2B, 0x00ff, 4294967295u, "K")[0],
              "/Events/onClientAfterBind.1a2b.00ff.4294967295.K");
    EXPECT_EQ(ClientHooks::hookKeys(Hook::BeforeUnbind, 1, 2, 3, "K")[1], "/Events/onClientBeforeUnbind.0001.0002");
    EXPECT_EQ(ClientHooks::hookKeys(Hook::AfterUnbind, 1, 2, 3, "K")[2], "/Events/onClientAfterUnbind.K");
}

TEST(ShellQuoting, TheShellSeesExactlyTheValue)
{
    const char* dir = std::getenv("TMPDIR");
    // The process id keeps test runs that overlap from writing to the same file.
    const wxString out = wxString(dir && *dir ? dir : "/tmp") + wxString::Format("/bc-quote-%d", ::getpid());
    const wxString values[] = {"plain-1.2_x", "a;touch /tmp/bc-never",
                               "$(id)",       "`id`",
                               "it's",        "",
                               "a b",         "-n",
                               "*",           "x\ny",
                               "\"q\"",       "a|b&c>d",
                               "~root",       "${HOME}"};
    for (const wxString& v : values) {
        // Passes the quoted value through a real shell. printf '%s' adds no newline and does not
        // interpret the value, so the file must hold exactly what went in.
        const wxString cmd = "printf '%s' " + shellQuote(v) + " > " + out;
        ASSERT_EQ(std::system(cmd.mb_str(wxConvLibc).data()), 0) << cmd;
        EXPECT_EQ(wxString::FromUTF8(readFile(out).c_str()), v) << cmd;
    }
    EXPECT_EQ(shellQuote("SN-01.a_b"), "SN-01.a_b") << "plain values stay as they are";
    // Nothing can be escaped inside single quotes, so the quoted part is closed, the apostrophe is
    // added in double quotes and a new quoted part is opened.
    EXPECT_EQ(shellQuote("it's"), "'it'\"'\"'s'");
    EXPECT_FALSE(exists("/tmp/bc-never"));
    ::unlink(out.utf8_string().c_str());
}

TEST(HookSerial, OnlyLettersDigitsDashUnderscoreDot)
{
    // Each character outside the set becomes one underscore, counted by character and not by byte:
    // the two-byte letter gives a single "_". A dash is replaced just at the start, where a
    // command would take the serial for an option; in "a-b" it stays.
    const std::pair<wxString, wxString> cases[] = {
        {"A B;C", "A_B_C"},
        {"-x", "_x"},
        {"SN-01.a_b", "SN-01.a_b"},
        {"a-b", "a-b"},
        {"a;touch /tmp/x", "a_touch__tmp_x"},
        {wxString::FromUTF8("\xc3\xa9t\xc3\xa9"), "_t_"},
        {"", ""},
    };
    for (const auto& [serial, form] : cases)
        EXPECT_EQ(CustomEvents::serialForHook(serial), form) << serial;
}

// Hooks here are real shell commands that append a tag to one file, so its content shows which
// hooks ran and in what order. Requests made by the handlers are read from rec after the loop is
// pumped. Device 7 on server S1, named "office", is the one the helpers act on.
class ClientHooksTest : public DeviceUseFixture {
protected:
    ClientHooksTest()
        : rec({EVENT_PERFORM_USE_DEVICE, EVENT_PERFORM_STOP_USING_DEVICE, EVENT_SET_CLIENT_HOOK,
               EVENT_SEND_CUSTOM_EVENT, EVENT_SET_PORT_POWER, EVENT_POWER_CYCLE_PORT, EVENT_CLAIM_PORT,
               EVENT_RELEASE_PORT, EVENT_AUTOPROBE_OFF, EVENT_AUTOPROBE_ON})
    {
        addServer(1, "S1", "office");
        addDevice(1, 7, 0x0403, 0x6001, 3, true);
        out = dir + "/hooks.out";
        useFakeBridge();
    }

    // A command that appends its tag to the output file.
    wxString appendTag(const wxString& tag) { return "echo " + tag + " >> " + out; }

    // Stores a command under all three forms of key, each with its own tag, so the output tells
    // which of them was chosen.
    void storeAll(const char* hook)
    {
        app->writeString(wxString::Format("/Events/%s.0403.6001.7.S1", hook), appendTag("device"));
        app->writeString(wxString::Format("/Events/%s.0403.6001", hook), appendTag("model"));
        app->writeString(wxString::Format("/Events/%s.S1", hook), appendTag("server"));
    }

    void customEvent(const wxString& text, std::uint32_t address = 7, std::uint16_t connectionId = 1)
    {
        AddressConnIdStringPayload p;
        p.address = address;
        p.connectionId = connectionId;
        p.string = text;
        wxThreadEvent e = eventWith(EVENT_CUSTOM_EVENT, p);
        use->customEvents().handleCustomEvent(e);
        // The handler must let the event go on to other handlers, whatever the text was.
        EXPECT_TRUE(e.GetSkipped());
        TestEventLoop::pumpEvents();
    }

    // Passes the queued hook texts to the hook store, as the main loop would.
    void applyQueuedHookTexts()
    {
        for (std::size_t i = 0; i < rec.size(); ++i) {
            if (rec.at(i).GetId() == EVENT_SET_CLIENT_HOOK) {
                // The handler takes a non-const event, so it gets a copy and the recorded one
                // stays as it was for later checks.
                wxThreadEvent copy(rec.at(i));
                use->hooks().handleSetClientHook(copy);
            }
        }
    }

    wxString queuedText(std::size_t i)
    {
        AddressConnIdStringPayload p;
        return rec.payload(i, p) ? p.string : wxString("<none>");
    }

    // Reports the bind of device 7 as done, which is the moment the after-bind hook runs. The call
    // runs the hook before it returns, so the output can be read straight away.
    void bindSucceeded()
    {
        BindAckEvent ack;
        ack.address = 7;
        ack.connectionId = 1;
        use->handleBindAckSucceeded(ack);
    }

    EventRecorder rec;
    LogCapture log;
    wxString out;
};

TEST_F(ClientHooksTest, BeforeBindRunsEveryStoredKeyMostSpecificFirst)
{
    storeAll("onClientBeforeBind");
    wxThreadEvent e = eventWith(EVENT_USE_DEVICE, device(7, 1));
    use->handleUseDevice(e);
    // The output is read before the loop is pumped: the hooks have finished inside
    // handleUseDevice, ahead of the event that performs the bind.
    EXPECT_EQ(readFile(out), "device\nmodel\nserver\n");
    TestEventLoop::pumpEvents();
    EXPECT_EQ(rec.ids(), std::vector<int>{EVENT_PERFORM_USE_DEVICE});
}

// Once the stop has begun (EXIT, SIGTERM) nothing is bound again: a use
// request, delayed or not, starts nothing and no hook runs, and a device
// reported free is left to its server whatever the rules say.
TEST_F(ClientHooksTest, NothingIsUsedAndNoHookRunsOnceTheStopHasBegun)
{
    storeAll("onClientBeforeBind");
    storeAll("onClientAfterUnbind");
    app->writeString("/AutoShare/All", "1");
    EventRecorder uses({EVENT_USE_DEVICE});
    wxThreadEvent exit(wxEVT_THREAD, EVENT_APP_EXIT_REQUEST);
    app->handleAppExitRequest(exit);
    ASSERT_TRUE(app->isStopping());

    wxThreadEvent e = eventWith(EVENT_USE_DEVICE, device(7, 1));
    use->handleUseDevice(e);
    UnbindAckEvent ack;
    ack.address = 7;
    ack.connectionId = 1;
    wxThreadEvent unbound = eventWith(EVENT_UNBIND_ACK, ack);
    use->handleUnbindAck(unbound);
    {
        const DeviceEvent free = report(1, 7, 1);
        const auto held = app->getServerTable()->hold();
        ConnectionEvent server;
        server.connectionId = 1;
        server.serverSerial = "S1";
        EXPECT_FALSE(use->autoUse().decideAutoUse(free, server));
    }
    TestEventLoop::pumpEvents();
    EXPECT_EQ(readFile(out), "");
    EXPECT_EQ(rec.count(EVENT_PERFORM_USE_DEVICE), 0u);
    EXPECT_EQ(uses.size(), 0u);
    EXPECT_EQ(log.countContaining("Device use ignored"), 1u);
}

TEST_F(ClientHooksTest, TheOtherHooksRunOnlyTheMostSpecificStoredKey)
{
    // All three keys are stored and one line comes out. Unlike the hook before a bind, the search
    // stops at the first key found.
    storeAll("onClientAfterUnbind");
    UnbindAckEvent ack;
    ack.address = 7;
    ack.connectionId = 1;
    ack.result = 0;
    wxThreadEvent e = eventWith(EVENT_UNBIND_ACK, ack);
    use->handleUnbindAck(e);
    EXPECT_EQ(readFile(out), "device\n");

    // Without the device-and-server key the model key is the first stored.
    app->writeString("/Events/onClientAfterBind.0403.6001", appendTag("after-bind-model"));
    // Both keys would match the device, and the model key comes before the server key. The file is
    // not emptied between the steps, so each expected text repeats the earlier lines.
    app->writeString("/Events/onClientAfterBind.S1", appendTag("after-bind-server"));
    bindSucceeded();
    EXPECT_EQ(readFile(out), "device\nafter-bind-model\n");

    app->writeString("/Events/onClientBeforeUnbind.S1", appendTag("before-unbind"));
    wxThreadEvent stop = eventWith(EVENT_STOP_USING_DEVICE, device(7, 1));
    use->handleStopUsingDevice(stop);
    EXPECT_EQ(readFile(out), "device\nafter-bind-model\nbefore-unbind\n");
}

TEST_F(ClientHooksTest, AnUnbindOfADeviceNotOursStillRunsTheAfterUnbindHook)
{
    addDevice(1, 8, 0x0403, 0x6001, 3, false);
    app->writeString("/Events/onClientAfterUnbind.S1", appendTag("after-unbind"));
    UnbindAckEvent ack;
    ack.address = 8;
    ack.connectionId = 1;
    ack.result = 2;
    wxThreadEvent e = eventWith(EVENT_UNBIND_ACK, ack);
    use->handleUnbindAck(e);
    EXPECT_EQ(readFile(out), "after-unbind\n");
    EXPECT_TRUE(app->getServerTable()->kickedOffDevices().empty());
    EXPECT_EQ(log.countContaining("kicked off"), 0u);
}

TEST_F(ClientHooksTest, HooksUseTheNameWhenServersAreQualifiedByName)
{
    app->setServerKeyQualifiers(true, false);
    app->writeString("/Events/onClientAfterBind.office", appendTag("by-name"));
    app->writeString("/Events/onClientAfterBind.S1", appendTag("by-serial"));
    bindSucceeded();
    EXPECT_EQ(readFile(out), "by-name\n");

    customEvent("onClientAfterBind.x=echo $SERVER_SERIAL$");
    EXPECT_EQ(queuedText(0), "onClientAfterBind.x=echo S1") << "the placeholder is still the serial";
}

TEST_F(ClientHooksTest, TheExecutedRecordCarriesKeyCommandAndRawStatus)
{
    // The number is the raw wait status, not the exit code: exit 3 gives 3 * 256 = 768. The
    // command with percent signs must reach the log unchanged, so it may not be used as a format
    // string.
    const std::pair<wxString, int> cases[] = {{"", 0}, {"exit 3", 768}, {"printf '100%%' > /dev/null", 0}};
    for (const auto& [command, status] : cases) {
        log.clear();
        EXPECT_EQ(use->hooks().executeClientHook("/Events/onClientAfterBind.S1", command), status);
        const wxString expected =
            "Executed /Events/onClientAfterBind.S1 \"" + command + "\" returned " + wxString::Format("%d", status);
        EXPECT_EQ(log.countContaining(expected, wxLOG_Message), 1u) << expected;
    }

    // A stored key with an empty value runs an empty command.
    log.clear();
    app->writeString("/Events/onClientAfterBind.S1", "");
    bindSucceeded();
    EXPECT_EQ(log.countContaining("Executed /Events/onClientAfterBind.S1 \"\" returned 0"), 1u);
}

TEST_F(ClientHooksTest, AHookStoredThroughACustomEventRunsWithTheDevicesValues)
{
    // Placeholders are replaced while the custom event is handled, in the key as well as in the
    // command. The stored hook already holds "echo 7 0403:6001 S1", and nothing is left to fill in
    // when it runs.
    customEvent("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=echo $ADDRESS$ $VENDOR_ID$:$PRODUCT_ID$ "
                "$SERVER_SERIAL$ >> " +
                out);
    ASSERT_EQ(rec.ids(), std::vector<int>{EVENT_SET_CLIENT_HOOK});
    applyQueuedHookTexts();
    EXPECT_EQ(setting("/Events/onClientAfterBind.0403.6001"), "echo 7 0403:6001 S1 >> " + out);
    bindSucceeded();
    EXPECT_EQ(readFile(out), "7 0403:6001 S1\n");
}

TEST_F(ClientHooksTest, AServerSerialHoldingShellSyntaxRunsNothingExtra)
{
    const wxString injected = dir + "/injected";
    const wxString hostile[] = {"a;touch " + injected, "$(touch " + injected + ")", "`touch " + injected + "`",
                                "x' ; touch " + injected + " ; '", "-a|touch " + injected};
    for (const wxString& serial : hostile) {
        SCOPED_TRACE(serial);
        ::unlink(out.utf8_string().c_str());
        removeServer(1);
        addServer(1, serial);
        addDevice(1, 7, 0x0403, 0x6001, 3, true);
        rec.clear();
        app->settings().deleteGroup("/Events", false);
        customEvent("onClientAfterBind.$VENDOR_ID$.$PRODUCT_ID$=echo $SERVER_SERIAL$ >> " + out);
        applyQueuedHookTexts();
        bindSucceeded();
        EXPECT_FALSE(exists(injected));
        const std::string ran = readFile(out);
        EXPECT_EQ(wxString::FromUTF8(ran.c_str()), CustomEvents::serialForHook(serial) + "\n");
    }
}

TEST_F(ClientHooksTest, AHookStoredWithAChangedSerialDoesNotMatchTheServerKey)
{
    removeServer(1);
    addServer(1, "A B");
    addDevice(1, 7, 0x0403, 0x6001, 3, true);
    customEvent("onClientAfterBind.$SERVER_SERIAL$=" + appendTag("never"));
    applyQueuedHookTexts();
    EXPECT_EQ(setting("/Events/onClientAfterBind.A_B"), appendTag("never"));
    bindSucceeded();
    EXPECT_FALSE(exists(out));
}

TEST_F(ClientHooksTest, RemovingAHookKeepsTheKeysCase)
{
    // The word in place of a command deletes the entry, in whatever case it is written. The second
    // hook shows that its neighbours in the group stay.
    for (const char* remove : {"REMOVE", "remove", "Remove"}) {
        use->hooks().setClientHook("onclientafterbind.0403.6001=x");
        app->writeString("/Events/onClientAfterBind.S1", "kept");
        EXPECT_EQ(setting("/Events/onclientafterbind.0403.6001"), "x");
        use->hooks().setClientHook(wxString("onclientafterbind.0403.6001=") + remove);
        EXPECT_EQ(setting("/Events/onclientafterbind.0403.6001"), "<missing>") << remove;
        EXPECT_EQ(setting("/Events/onClientAfterBind.S1"), "kept");
    }
    // The text is split at its first equals sign, so the command stored here is "a=b".
    use->hooks().setClientHook("onClientBeforeBind.S1=a=b");
    EXPECT_EQ(setting("/Events/onClientBeforeBind.S1"), "a=b") << "further = belong to the command";
    // Without an equals sign there is no command, and nothing is stored under the text either.
    use->hooks().setClientHook("onClientBeforeBind.S2 no equals sign");
    EXPECT_EQ(setting("/Events/onClientBeforeBind.S2 no equals sign"), "<missing>");
}

TEST_F(ClientHooksTest, FixedWordsAndForwardedTexts)
{
    // The last two members tell which payload to expect: port power when powerOn is 0 or 1, the
    // text when forwarded is set, and otherwise just the device's address.
    struct Case {
        const char* text;
        int id;
        int powerOn; // -1: not a port power event
        const char* forwarded;
    };
    // A fixed word must match the whole text, without regard to case. "port=on " has a trailing
    // space, so it is no port switch and goes to the server as it is. In forwarded texts the
    // vendor and product placeholders are filled in, while address and serial stay as written.
    const Case cases[] = {
        {"power_cycle_port", EVENT_POWER_CYCLE_PORT, -1, nullptr},
        {"CLAIM_PORT", EVENT_CLAIM_PORT, -1, nullptr},
        {"release_port", EVENT_RELEASE_PORT, -1, nullptr},
        {"autoprobe_off", EVENT_AUTOPROBE_OFF, -1, nullptr},
        {"AutoProbe_On", EVENT_AUTOPROBE_ON, -1, nullptr},
        {"Port=On", EVENT_SET_PORT_POWER, 1, nullptr},
        {"port=off", EVENT_SET_PORT_POWER, 0, nullptr},
        {"port=on ", EVENT_SEND_CUSTOM_EVENT, -1, "port=on "},
        {"PORT_CYCLE", EVENT_SEND_CUSTOM_EVENT, -1, "PORT_CYCLE"},
        {"id=$VENDOR_ID$:$PRODUCT_ID$ at $ADDRESS$ on $SERVER_SERIAL$", EVENT_SEND_CUSTOM_EVENT, -1,
         "id=0403:6001 at $ADDRESS$ on $SERVER_SERIAL$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        rec.clear();
        customEvent(c.text);
        ASSERT_EQ(rec.ids(), std::vector<int>{c.id});
        if (c.powerOn >= 0) {
            PortPowerControlPayload p;
            ASSERT_TRUE(rec.payload(0, p));
            EXPECT_EQ(p.powerOn, c.powerOn);
            EXPECT_EQ(p.address, 7u);
            EXPECT_EQ(p.connectionId, 1u);
        } else if (c.forwarded) {
            EXPECT_EQ(queuedText(0), c.forwarded);
        } else {
            QualifiedAddressPayload p;
            ASSERT_TRUE(rec.payload(0, p));
            EXPECT_EQ(p, device(7, 1));
        }
    }
}

TEST_F(ClientHooksTest, ACustomEventForAnUnknownDeviceIsDropped)
{
    // The lookup needs both parts of the address: the first event has an unknown device on a known
    // connection, the second a known address on an unknown connection.
    customEvent("port=on", 8, 1);
    customEvent("onClientAfterBind.S1=x", 7, 2);
    EXPECT_EQ(rec.size(), 0u);
}

TEST_F(ClientHooksTest, APowerCycleSwitchesOffNowAndOnAfterTheDelay)
{
    wxThreadEvent e = eventWith(EVENT_POWER_CYCLE_PORT, device(7, 1));
    // The cycle is two separate port switches. The one that powers off is queued at once, and the
    // one that powers on waits with the poster for 2000 ms.
    use->customEvents().handlePowerCyclePort(e);
    TestEventLoop::pumpEvents();
    PortPowerControlPayload off;
    ASSERT_EQ(rec.ids(), std::vector<int>{EVENT_SET_PORT_POWER});
    ASSERT_TRUE(rec.payload(0, off));
    EXPECT_EQ(off.powerOn, 0);

    ASSERT_EQ(poster->posts.size(), 1u);
    EXPECT_EQ(poster->posts[0].delay.count(), 2000);
    poster->fire();
    // The recorder still holds the first switch, so the test waits for two events and reads the
    // second at index 1.
    ASSERT_TRUE(rec.waitFor(EVENT_SET_PORT_POWER, 2));
    PortPowerControlPayload on;
    ASSERT_TRUE(rec.payload(1, on));
    EXPECT_EQ(on.powerOn, 1);
    EXPECT_EQ(on.address, 7u);
    EXPECT_EQ(on.connectionId, 1u);
}

TEST_F(ClientHooksTest, ARefusedPortSwitchIsLogged)
{
    // Zero means success and must log nothing. Both results run before the count, so the single
    // message has to come from -3.
    for (std::int32_t result : {0, -3}) {
        PortPowerControlAckPayload ack;
        ack.address = 7;
        ack.connectionId = 1;
        ack.result = result;
        wxThreadEvent e = eventWith(EVENT_PORT_POWER_CONTROL_ACK, ack);
        use->customEvents().handlePortPowerControlAck(e);
    }
    EXPECT_EQ(log.countContaining("switching port power"), 1u);
    EXPECT_EQ(log.countContaining("Error -3 switching port power, please see server log for more details", wxLOG_Error),
              1u);
}

} // namespace
