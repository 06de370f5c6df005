// Debug mode (switching on and off with exactly one server, the copy of the
// run's stretch of the system log into a file that a planted link cannot
// redirect) and the custom-command dispatcher.

#include "DeviceUseFixture.h"

#include "app/DebugMode.h"
#include "events/MessageBoxEvent.h"
#include "events/SetDebugLevelPayload.h"
#include "events/StringPayload.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads the file as raw bytes. A path that cannot be opened gives the empty string, the same
// result as an empty file.
std::string readFile(const wxString& path)
{
    std::ifstream in(path.utf8_string(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const wxString& path, const std::string& text)
{
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the caller goes on. Earlier content is replaced.
    std::ofstream(path.utf8_string(), std::ios::binary) << text;
}

// Runs a DebugMode on the base fixture's application, with the server count set by the test and
// both log paths inside the temporary directory.
class DebugModeTest : public DeviceUseFixture {
protected:
    DebugModeTest()
    {
        DebugMode::Options o;
        // The count is read from the member at each call, so a test changes it by plain assignment
        // even though DebugMode already has its options.
        o.connectionCount = [this] { return connections; };
        o.settleTime = std::chrono::milliseconds(0);
        // The blank in this name makes the copy test cover a path that a shell would split in two
        // if it were passed unquoted.
        o.systemLogPath = dir + "/sys log";
        o.debugLogPath = dir + "/driver.log";
        options = o;
        // The base constructor has already made the application. As a member of the derived class,
        // this object is also destroyed before the base destructor releases the application it
        // refers to.
        debug = std::make_unique<DebugMode>(*app, o);
        useFakeBridge();
    }

    // Calls the handler directly, then pumps the loop so that the events it queued reach the
    // recorders before the test checks them.
    void toggle()
    {
        wxThreadEvent e(wxEVT_THREAD, EVENT_TOGGLE_DEBUG_MODE);
        debug->handleToggleDebugMode(e);
        TestEventLoop::pumpEvents();
    }

    // The texts of the single message boxes recorded.
    std::vector<wxString> messages(const EventRecorder& rec, std::int32_t style)
    {
        std::vector<wxString> out;
        for (std::size_t i = 0; i < rec.size(); ++i) {
            MessageBoxEvent m;
            // The id is tested before the payload is read, because a recorder may also hold events
            // of other kinds. Those are passed over, and a wrong style is reported without
            // stopping the collection.
            if (rec.at(i).GetId() == EVENT_DISPLAY_SINGLE_MESSAGE_BOX && rec.payload(i, m)) {
                EXPECT_EQ(m.style, style) << m.message;
                out.push_back(m.message);
            }
        }
        return out;
    }

    // One server is the count that debug mode accepts, so tests that are not about the count can
    // leave it alone.
    int connections = 1;
    // Kept so that tests can write and read the same log paths that DebugMode was given.
    DebugMode::Options options;
    std::unique_ptr<DebugMode> debug;
};

TEST_F(DebugModeTest, NeedsExactlyOneServer)
{
    // The counts lie on both sides of the accepted 1. None has its own text, while 2 and 5 share
    // one.
    const std::pair<int, const char*> cases[] = {
        {0, "Please connect to a server before using Debug Mode"},
        {2, "Please connect to only *one* server before using Debug Mode"},
        {5, "Please connect to only *one* server before using Debug Mode"},
    };
    for (const auto& [count, text] : cases) {
        SCOPED_TRACE(count);
        connections = count;
        // A new recorder for each case starts empty, so the single expected message cannot come
        // from the case before.
        EventRecorder rec({EVENT_DISPLAY_SINGLE_MESSAGE_BOX, EVENT_SET_DRIVER_DEBUG_LEVEL});
        toggle();
        EXPECT_EQ(messages(rec, 0x204), std::vector<wxString>{text});
        EXPECT_EQ(rec.count(EVENT_SET_DRIVER_DEBUG_LEVEL), 0u);
        EXPECT_FALSE(debug->isOn());
        // The count is not reset between cases, so 0 here means that no refused attempt so far has
        // made a bridge.
        EXPECT_EQ(bridgesMade, 0);
    }
}

TEST_F(DebugModeTest, OnThenOffCarriesOneTagAndEndsWithTheCopy)
{
    EventRecorder rec({EVENT_SET_DRIVER_DEBUG_LEVEL, EVENT_DEBUG_MODE_FINISHED});
    LogCapture log;
    toggle();
    EXPECT_TRUE(debug->isOn());
    EXPECT_EQ(bridgesMade, 1);
    EXPECT_EQ(log.countContaining("Would you like to use Debug Mode?"), 1u);
    toggle();
    EXPECT_FALSE(debug->isOn());
    // The capture covers both toggles, so a total still at 1 means the second toggle added no such
    // line.
    EXPECT_EQ(log.countContaining("Would you like to use Debug Mode?"), 1u) << "switching off asks nothing";
    EXPECT_EQ(bridgesMade, 1);

    // The finish event has to follow the second level event: the copy runs up to the marker that
    // belongs to switching off.
    ASSERT_EQ(rec.ids(), (std::vector<int>{EVENT_SET_DRIVER_DEBUG_LEVEL, EVENT_SET_DRIVER_DEBUG_LEVEL,
                                           EVENT_DEBUG_MODE_FINISHED}));
    SetDebugLevelPayload on, off;
    ASSERT_TRUE(rec.payload(0, on));
    ASSERT_TRUE(rec.payload(1, off));
    EXPECT_TRUE(on.enabled);
    EXPECT_FALSE(off.enabled);
    // The copy looks for one number in both its start and its end marker, so the two events must
    // carry the same tag.
    EXPECT_EQ(on.sessionTag, off.sessionTag);
    EXPECT_EQ(on.sessionTag, debug->sessionTag());
    ASSERT_FALSE(on.sessionTag.empty());
    // The tag becomes part of a sed expression, where digits stand for themselves and need no
    // quoting.
    EXPECT_TRUE(on.sessionTag.find_first_not_of("0123456789") == wxString::npos) << on.sessionTag;
}

TEST(DebugModeTag, IsTheMicrosecondTimeInDecimal)
{
    EXPECT_EQ(DebugMode::tagFor(1766325600123456LL), "1766325600123456");
    EXPECT_EQ(DebugMode::tagFor(-5), "-5");
    // With -n, sed prints just the range: from a line containing "42, 1" through the next one
    // containing "42, 0", both included.
    EXPECT_EQ(DebugMode::copyCommand("42", "/var/log/syslog"), "sed -n '/42, 1/,/42, 0/p' /var/log/syslog");
}

// The stretch from the start marker to the end marker of the stored tag is
// copied; a link planted at the file's path is replaced, not followed.
TEST_F(DebugModeTest, FinishedCopiesTheRunsStretchIntoAFreshOwnerOnlyFile)
{
    // A fixed tag replaces the one a toggle would store, so the log below can be written to match
    // it.
    debug->setSessionTag("1766325600123456");
    // The stretch tagged 999 and the lines before and after the wanted one must all stay out of
    // the copy, which leaves three of the eight lines.
    writeFile(options.systemLogPath, "Dec 21 boot\n"
                                     "Dec 21 bcclient: debug 999, 1\n"
                                     "Dec 21 old run\n"
                                     "Dec 21 bcclient: debug 999, 0\n"
                                     "Dec 21 bcclient: debug 1766325600123456, 1\n"
                                     "Dec 21 usbmon: urb out\n"
                                     "Dec 21 bcclient: debug 1766325600123456, 0\n"
                                     "Dec 21 after\n");
    const wxString victim = dir + "/victim";
    writeFile(victim, "keep me");
    ASSERT_EQ(::symlink(victim.utf8_string().c_str(), options.debugLogPath.utf8_string().c_str()), 0);

    EventRecorder rec({EVENT_DISPLAY_SINGLE_MESSAGE_BOX});
    wxThreadEvent e(wxEVT_THREAD, EVENT_DEBUG_MODE_FINISHED);
    debug->handleDebugModeFinished(e);
    TestEventLoop::pumpEvents();

    EXPECT_EQ(readFile(victim), "keep me");
    struct stat st {};
    // lstat describes the path itself. stat would follow a link and report the regular file behind
    // it, hiding a link that was still there.
    ASSERT_EQ(::lstat(options.debugLogPath.utf8_string().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(options.debugLogPath), "Dec 21 bcclient: debug 1766325600123456, 1\n"
                                              "Dec 21 usbmon: urb out\n"
                                              "Dec 21 bcclient: debug 1766325600123456, 0\n");
    EXPECT_EQ(messages(rec, 0x804),
              std::vector<wxString>{"Debugging information can be found on this machine in " + options.debugLogPath});
}

// A missing system log gives an empty file and the same message.
TEST_F(DebugModeTest, FinishedWithoutASystemLogStillTellsTheUser)
{
    EventRecorder rec({EVENT_DISPLAY_SINGLE_MESSAGE_BOX});
    wxThreadEvent e(wxEVT_THREAD, EVENT_DEBUG_MODE_FINISHED);
    debug->handleDebugModeFinished(e);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(readFile(options.debugLogPath), "");
    EXPECT_EQ(messages(rec, 0x804).size(), 1u);
}

TEST_F(DebugModeTest, CustomCommandsRouteByTheirBeginning)
{
    struct Case {
        const char* text;
        int id; // 0: nothing queued
        const char* rest;
        int bridges;
    };
    // The word before the first comma is matched ignoring case, and the rest is passed on with its
    // own commas: "driver,a,b" gives "a,b". "DRIVERS,x" fails because the comma must follow the
    // word directly, and an empty rest queues nothing.
    const Case cases[] = {
        {"DRIVER,Reset Now", EVENT_DRIVER_COMMAND, "Reset Now", 1},
        {"driver,a,b", EVENT_DRIVER_COMMAND, "a,b", 1},
        {"User,traceMsgs=on", EVENT_USER_COMMAND, "traceMsgs=on", 0},
        {"DRIVER,", 0, "", 0},
        {"USER,", 0, "", 0},
        {"DRIVERS,x", 0, "", 0},
        {"something else", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        bridgesMade = 0;
        // Dropping the driver makes the second DRIVER case create a bridge again. With the first
        // one kept, its count would be 0 instead of 1.
        app->releaseClientDriver();
        EventRecorder rec({EVENT_DRIVER_COMMAND, EVENT_USER_COMMAND});
        StringPayload p;
        p.string = c.text;
        wxThreadEvent e = eventWith(EVENT_CUSTOM_COMMAND, p);
        debug->handleCustomCommand(e);
        // The event is skipped in each case, matched or not, so other handlers bound to it still
        // get their turn.
        EXPECT_TRUE(e.GetSkipped());
        TestEventLoop::pumpEvents();
        if (c.id == 0) {
            EXPECT_EQ(rec.size(), 0u);
        } else {
            ASSERT_EQ(rec.ids(), std::vector<int>{c.id});
            EXPECT_EQ(rec.at(0).GetString(), c.rest);
        }
        EXPECT_EQ(bridgesMade, c.bridges);
    }
}

TEST_F(DebugModeTest, UserCommandsSwitchMessageTracing)
{
    // The steps build on each other, and each flag is the state after its step. The trailing blank
    // in "traceMsgs=off " and the missing value in "traceMsgs" change nothing, so tracing stays on
    // from the step before.
    const std::pair<const char*, bool> steps[] = {
        {"TRACEMSGS=ON", true}, {"traceMsgs=off ", true}, {"traceMsgs=off", false},
        {"traceMsgs=on", true}, {"traceMsgs", true},      {"tracemsgs=OFF", false},
    };
    app->setTracingDriverMessages(false);
    for (const auto& [text, after] : steps) {
        SCOPED_TRACE(text);
        wxThreadEvent e(wxEVT_THREAD, EVENT_USER_COMMAND);
        e.SetString(text);
        debug->handleUserCommand(e);
        EXPECT_EQ(app->isTracingDriverMessages(), after);
    }
}

} // namespace
