// The command set through a real control server: answers, the events each
// command posts (and posts nothing when it refuses), the settings commands
// and the waiters of USE, STOP USING and LIST REVERSE.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DispatcherFixture.h"
#include "events/BindAckEvent.h"
#include "events/DeviceEvent.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/ListReverseClientsAckPayload.h"

#include <tinyxml2.h>

namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

// A text that has the form of a SkyReach address.
const std::string SKYREACH = "AbCdEfGhJkLmNpQrStUv-WxYz";

// One row of a table test: the request text, the exact answer, and the exact list of event texts
// the request must have posted. An event text starts with the event number, followed for some
// events by a letter and the payload's fields. "26 A 5 1 'Scanner'" is event 26 for device 5 on
// connection 1. An empty list is itself a check that nothing was posted.
struct Case {
    std::string request;
    std::string answer;
    Events events;
};

// Runs requests against a table of three servers chosen for address parsing: a plain name with one
// device, a name that itself contains dots, and an empty name. The tests below rely on their
// connection ids 1, 2 and 3.
class CommandDispatcherTest : public DispatcherTest {
protected:
    void SetUp() override
    {
        // The base class is set up first, and the servers are entered before the dispatcher
        // starts, so the first request already sees the complete table.
        DispatcherTest::SetUp();
        app_.addServer(1, "hub1");
        app_.addDevice(1, 5);
        app_.addServer(2, "my.host.name");
        app_.addServer(3, "");
        startDispatcher();
    }

    // Rows run in order against the same server, so a setting written by one row is visible to the
    // next. posted() hands over what was posted since its last call, which is why a row sees its
    // own events and not those of earlier rows. The checks don't stop at a failure; the request is
    // printed to tell the rows apart.
    void expectCases(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            const ControlClient::Reply reply = ask(c.request);
            EXPECT_TRUE(reply.closed) << c.request;
            EXPECT_EQ(reply.answer, c.answer) << c.request;
            EXPECT_EQ(posted(), c.events) << c.request;
        }
    }
};

TEST_F(CommandDispatcherTest, PostingCommandsQueueTheirEventsAndAnswerOk)
{
    expectCases({
        {"EXIT", "OK", {"29 X 0"}},
        {"STOP USING ALL", "OK", {"86 S ''"}},
        {"STOP USING ALL,10.0.0.1:7575", "OK", {"86 S '10.0.0.1:7575'"}},
        {"STOP USING ALL LOCAL", "OK", {"87"}},
        {"DEVICE RENAME,hub1.5,Scanner", "OK", {"26 A 5 1 'Scanner'"}},
        {"DEVICE RENAME,hub1.5", "OK", {"26 A 5 1 ''"}},
        {"SHOW", "OK", {"37"}},
        {"AUTOFIND", "OK", {"47"}},
        {"CLEAR LOG", "OK", {"42"}},
        {"CUSTOM COMMAND,traceMsgs=on,x", "OK", {"62 S 'traceMsgs=on,x'"}},
        {"CUSTOM COMMAND", "OK", {"62 S ''"}},
        {"AUTO USE ALL", "OK", {"48"}},
        {"AUTO USE HUB, office ", "OK", {"55 T 'office'"}},
        {"AUTO USE PORT,hub1.5", "OK", {"56 Q 5 1"}},
        {"AUTO USE DEVICE,hub1.5", "OK", {"54 Q 5 1"}},
        {"AUTO USE DEVICE PORT,hub1.5", "OK", {"53 Q 5 1"}},
        {"AUTO USE CLEAR ALL", "OK", {"85 C '*'"}},
        {"CUSTOM EVENT,hub1.5,port=on", "OK", {"83 A 5 1 'port=on'"}},
        {"MANUAL HUB ADD,hubhost", "OK", {"21 H 'hubhost' 7575"}},
        {"MANUAL HUB ADD, hubhost:7000 ", "OK", {"21 H 'hubhost' 7000"}},
        {"MANUAL HUB ADD,[::1]:7001", "OK", {"21 H '::1' 7001"}},
        {"MANUAL HUB ADD," + SKYREACH, "OK", {"23 S '" + SKYREACH + "'"}},
        {"MANUAL HUB REMOVE,hubhost:7000", "OK", {"22 H 'hubhost' 7000"}},
        {"MANUAL HUB REMOVE, " + SKYREACH, "OK", {"24 S '" + SKYREACH + "'"}},
        {"MANUAL HUB ADD,hubhost:65535", "OK", {"21 H 'hubhost' 65535"}},
        {"MANUAL HUB ADD,hubhost:1", "OK", {"21 H 'hubhost' 1"}},
        // Ports a socket cannot take: cut to 16 bits they would name another service.
        {"MANUAL HUB ADD,127.0.0.1:99999", "ERROR: Invalid address", {}},
        {"MANUAL HUB ADD,hubhost:65536", "ERROR: Invalid address", {}},
        {"MANUAL HUB ADD,hubhost:0", "ERROR: Invalid address", {}},
        {"MANUAL HUB ADD,hubhost:-1", "ERROR: Invalid address", {}},
        {"MANUAL HUB ADD,hubhost:", "ERROR: Invalid address", {}},
        {"MANUAL HUB ADD,[::1]:70000", "ERROR: Invalid address", {}},
        {"MANUAL HUB REMOVE,hubhost:99999", "ERROR: Invalid address", {}},
        {"ADD REVERSE,S1,10.0.0.2", "OK", {"74 R 'S1' '10.0.0.2' 7573"}},
        {"ADD REVERSE,S1,10.0.0.2:x", "OK", {"74 R 'S1' '10.0.0.2' 7573"}},
        {"ADD REVERSE,S1,10.0.0.2:9000", "OK", {"74 R 'S1' '10.0.0.2' 9000"}},
        {"REMOVE REVERSE,S1,10.0.0.2:9000", "OK", {"75 R 'S1' '10.0.0.2' 9000"}},
        {"SERVER RENAME,hub1:7575,Lab", "OK", {"84 N 'hub1' 7575 'Lab'"}},
        {"SERVER RENAME,7000,Lab", "OK", {"84 N '' 7000 'Lab'"}},
        {"SERVER RENAME,hub1,Lab", "OK", {"84 N '' 0 'Lab'"}},
        {"SERVER RENAME,a:b:7576,", "OK", {"84 N 'a:b' 7576 ''"}},
        {"EVT,<HostPortPayload eventId=\"21\" host=\"h\" port=\"7575\"/>", "OK", {"21 H 'h' 7575"}},
        {"evt,<QualifiedAddressPayload eventId=\"57\" address=\"3\" connectionId=\"1\"/>", "OK", {"57 Q 3 1"}},
        {"EVT,", "ERROR:XML load failed", {}},
        {"EVT,<Anything eventId=\"34\"/>", "ERROR: Event id not allowed", {}},
    });
}

// The address must be exactly the first field. In "USE, hub1.5" the blank stays part of the host
// name, so no server matches, and in "USE,,hub1.5" the first field is empty. 4294967296 is one
// more than 32 bits can hold, and "12a" has no dot but isn't a whole number either. The reverse
// commands need both a serial and a client.
TEST_F(CommandDispatcherTest, RefusedAddressesPostNothing)
{
    // Capital I for the commands that post, small i for STOP USING and DEVICE INFO.
    expectCases({
        {"USE,nohost.5", "ERROR: Invalid address", {}},
        {"USE, hub1.5", "ERROR: Invalid address", {}},
        {"USE,,hub1.5", "ERROR: Invalid address", {}},
        {"USE", "ERROR: Invalid address", {}},
        {"STOP USING,hub1.x", "ERROR: invalid address", {}},
        {"DEVICE INFO,hub1.", "ERROR: invalid address", {}},
        {"DEVICE RENAME,hub1.4294967296,x", "ERROR: Invalid address", {}},
        {"CUSTOM EVENT,12a,x", "ERROR: Invalid address", {}},
        {"AUTO USE PORT,nohost.1", "ERROR: Invalid address", {}},
        {"AUTO USE DEVICE,", "ERROR: Invalid address", {}},
        {"AUTO USE DEVICE PORT,hub2.1", "ERROR: Invalid address", {}},
        {"ADD REVERSE,S1", "ERROR: Specify <server serial>,<client[:port]>", {}},
        {"REMOVE REVERSE,,10.0.0.2", "ERROR: Specify <server serial>,<client[:port]>", {}},
    });
}

// A plain number packs both ids: the low 32 bits are the device address, the next 16 the
// connection id. 4294967301 is 1 * 2^32 + 5, so device 5 on connection 1, and 12884901895 is 3 *
// 2^32 + 7. Adding 2^48 to the first gives 281479271677957, which resolves the same. In the dotted
// form the host ends at the last dot, its case is ignored, and the device need not be known: 12
// and 4294967295 were not added.
TEST_F(CommandDispatcherTest, AddressFormsResolveToDeviceAndConnection)
{
    // DEVICE RENAME shows the resolution in its payload.
    expectCases({
        {"DEVICE RENAME,HUB1.5,n", "OK", {"26 A 5 1 'n'"}},
        {"DEVICE RENAME,my.host.name.12,n", "OK", {"26 A 12 2 'n'"}},
        {"DEVICE RENAME,4294967301,n", "OK", {"26 A 5 1 'n'"}},
        // Bits above 47 are ignored.
        {"DEVICE RENAME,281479271677957,n", "OK", {"26 A 5 1 'n'"}},
        {"DEVICE RENAME,12884901895,n", "OK", {"26 A 7 3 'n'"}},
        {"DEVICE RENAME,hub1.4294967295,n", "OK", {"26 A 4294967295 1 'n'"}},
    });
}

TEST_F(CommandDispatcherTest, ReverseSwitchesPostOnlyWhenTheStateDiffers)
{
    // The two switches start in opposite states, so that both an ON and an OFF that change nothing
    // are covered. The bare word posts the same event as a switch that does change the state: 59
    // for REVERSE, 60 for SSLREVERSE.
    app_.presetBool("/General/ReverseLookup", true);
    app_.presetBool("/General/SSLReverseLookup", false);
    expectCases({
        {"REVERSE ON", "OK", {}},
        {"REVERSE OFF", "OK", {"59"}},
        {"reverse", "OK", {"59"}},
        {"REVERSE,ON", "OK", {"59"}}, // the toggle: only the word "REVERSE ON" switches on
        {"SSLREVERSE OFF", "OK", {}},
        {"SSLREVERSE ON", "OK", {"60"}},
        {"SSLREVERSE", "OK", {"60"}},
    });
}

TEST_F(CommandDispatcherTest, AnswerTexts)
{
    // The address and the peer text are set for connection 1 alone. The rows for connections 2 and
    // 3 show that a missing value gives an empty answer, not an error. The id is read up to the
    // first non-digit, so " 1x" means connection 1. An unknown request is quoted back with its
    // blanks unchanged, and "USEX" isn't taken for USE with a longer argument.
    app_.setLogPath("/var/log/bcclient.log");
    app_.setConnectionIp(1, "192.0.2.1");
    app_.setSSLPeerInfo(1, "CN=hub1");
    expectCases({
        {"VERSION", "6.0.2", {}},
        {"IS SERVICE", "FALSE", {}},
        {"GET LOG PATH", "/var/log/bcclient.log", {}},
        {"HAS CMDLINE ARG,-t", "FALSE", {}},
        {"GET_CONNECTION_IP_AS_STRING,1", "192.0.2.1", {}},
        {"GET_CONNECTION_IP_AS_STRING,65537", "192.0.2.1", {}}, // cut to 16 bits
        {"GET_CONNECTION_IP_AS_STRING,2", "", {}},
        {"GET_SSL_PEER_INFO_STRING, 1x", "CN=hub1", {}},
        {"GET_SSL_PEER_INFO_STRING,3", "", {}},
        {"", "ERROR: Unknown IPC request \"\"", {}},
        {"  ", "ERROR: Unknown IPC request \"  \"", {}},
        {" REVERSE  ON", "ERROR: Unknown IPC request \" REVERSE  ON\"", {}},
        {"USEX,hub1.5", "ERROR: Unknown IPC request \"USEX,hub1.5\"", {}},
    });
}

TEST_F(CommandDispatcherTest, PipeRequestsKeepTheirLineEnd)
{
    EXPECT_EQ(askPipe("CUSTOM COMMAND,a,b").answer, "OK");
    // CUSTOM COMMAND passes on the rest of the line as received, so the newline that ends a pipe
    // request becomes part of the payload.
    EXPECT_EQ(posted(), (Events{"62 S 'a,b\n'"}));
    EXPECT_EQ(askPipe("NOPE").answer, "ERROR: Unknown IPC request \"NOPE\n\"");
    EXPECT_EQ(askPipe("MANUAL HUB ADD,hubhost").answer, "OK");
    // MANUAL HUB ADD trims its argument, so here the newline is gone and the default port is
    // filled in as for a socket request.
    EXPECT_EQ(posted(), (Events{"21 H 'hubhost' 7575"}));
}

// The command leaves a mark in the application and posts no event, so the flag is the one effect
// the test can look at.
TEST_F(CommandDispatcherTest, DeleteConfigOnExitSetsTheFlagOnly)
{
    EXPECT_EQ(ask("DELETE_CONFIG_ON_EXIT").answer, "OK");
    EXPECT_TRUE(app_.deleteConfigOnExit);
    EXPECT_TRUE(posted().empty());
}

// ---- settings ----

TEST_F(CommandDispatcherTest, SettingsWritesAndReads)
{
    // The order of the rows matters, as reads follow the writes they check. A default applies when
    // the key is missing, not when its value is empty: "/General/Empty" reads as "" in spite of
    // "def". Writing "yes" as a bool stores false, so the later read gives FALSE although its
    // default is true. String values and defaults keep their commas, while integers stop at the
    // first non-digit, so "42abc" is stored as 42.
    expectCases({
        {"CONFIG_WRITE_STRING,/General/Text,a,b", "OK", {}},
        {"CONFIG_READ_STRING,/General/Text", "a,b", {}},
        {"CONFIG_READ_STRING,/General/Missing,x,y", "x,y", {}},
        {"CONFIG_READ_STRING,/General/Missing", "", {}},
        {"CONFIG_WRITE_STRING,/General/Empty", "OK", {}},
        {"CONFIG_READ_STRING,/General/Empty,def", "", {}},
        {"CONFIG_WRITE_BOOL,/General/Flag,yes", "OK", {}},
        {"CONFIG_READ_BOOL,/General/Flag,true", "FALSE", {}},
        {"CONFIG_WRITE_BOOL,/General/Flag,True", "OK", {}},
        {"CONFIG_READ_BOOL,/General/Flag,0", "TRUE", {}},
        {"CONFIG_WRITE_BOOL,/General/Flag,1", "OK", {}},
        {"CONFIG_READ_BOOL,/General/Missing,true", "TRUE", {}},
        {"CONFIG_READ_BOOL,/General/Missing,yes", "FALSE", {}},
        {"CONFIG_READ_INT,/General/Missing,12", "12", {}},
        {"CONFIG_READ_LONG,/General/Missing, -7x", "-7", {}},
        {"CONFIG_WRITE_INT,/General/Number,42abc,1", "OK", {}},
        {"CONFIG_READ_INT,/General/Number,0", "42", {}},
        {"CONFIG_READ_LONG,/General/Number,0", "42", {}},
    });
    // A bool is stored as the text "1", which a string read of the same key shows.
    EXPECT_EQ(app_.readString("/General/Flag", ""), "1");
}

TEST_F(CommandDispatcherTest, WriteIntFlushesOnlyWhenAsked)
{
    // Reads the settings file from disk, past the application's copy in memory. A file that
    // doesn't exist yet gives an empty text, so the check for a missing key holds in that case
    // too.
    auto fileText = [&] {
        FILE* f = std::fopen(app_.settingsFilePath().utf8_string().c_str(), "r");
        std::string text;
        if (f) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    };
    EXPECT_EQ(ask("CONFIG_WRITE_INT,/General/Quiet,7").answer, "OK");
    EXPECT_EQ(fileText().find("Quiet"), std::string::npos);
    // The value is in effect at once although it has not reached the file.
    EXPECT_EQ(ask("CONFIG_READ_INT,/General/Quiet,0").answer, "7");
    EXPECT_EQ(ask("CONFIG_WRITE_INT,/General/Loud,8,TRUE").answer, "OK");
    // The third argument, true in any case, makes the write reach the file before the answer is
    // checked.
    EXPECT_NE(fileText().find("Loud=8"), std::string::npos);
}

TEST_F(CommandDispatcherTest, ManualListFromTheSettings)
{
    // With no list stored, the listing is empty and REMOVE ALL still answers OK, with nothing to
    // post.
    expectCases({
        {"MANUAL HUB LIST", "", {}},
        {"MANUAL HUB REMOVE ALL", "OK", {}},
    });
    // The list has an empty entry and one without a port. The listing gives them a line like the
    // others. REMOVE ALL posts one event per entry, and both come out as an empty host with port
    // 0, because a text without a colon is read as the port and neither holds a number.
    app_.presetString("/Settings/ManualHubs", "host1:7575,host2:7574,," + SKYREACH + ",bare");
    expectCases({
        {"MANUAL HUB LIST", "host1:7575\nhost2:7574\n\n" + SKYREACH + "\nbare\n", {}},
        {"MANUAL HUB REMOVE ALL",
         "OK",
         {"22 H 'host1' 7575", "22 H 'host2' 7574", "22 H '' 0", "24 S '" + SKYREACH + "'", "22 H '' 0"}},
    });
    // A changed setting shows in the next listing, so the list is read afresh for the request and
    // not kept from the first one.
    app_.presetString("/Settings/ManualHubs", "a:7575,b:7575");
    expectCases({{"MANUAL HUB LIST", "a:7575\nb:7575\n", {}}});
}

// ---- waiters ----

class WaiterCommandTest : public CommandDispatcherTest {
protected:
    // Sends request on a worker thread; once the event awaited has been
    // posted, respond() runs on this thread (it queues the server's answer),
    // then events are handled until the request is answered.
    ControlClient::Reply askWhile(const std::string& request, int awaited, const std::function<void()>& respond)
    {
        // The worker stores the reply before it sets this flag, and this thread reads the reply
        // after join(), so the two don't touch it at the same time.
        std::atomic<bool> done{false};
        ControlClient::Reply reply;
        std::thread worker([&] {
            reply = client().request(request);
            done = true;
            // Wakes the loop so that pumpUntil() tests the flag again without waiting for another
            // event.
            TestEventLoop::wake();
        });
        // The response must not be queued before the command has posted its own event; the tests
        // that look at the front of the list depend on that order. A failure here must not leave
        // the method, since destroying a thread that hasn't been joined ends the whole process.
        EXPECT_TRUE(recorder_->waitFor(awaited)) << request;
        respond();
        EXPECT_TRUE(TestEventLoop::pumpUntil([&] { return done.load(); }, 10s));
        worker.join();
        return reply;
    }

    // Queues a device state as a server would report it. An in-use device has both state bits set,
    // which shows as the 3 in "15 D 5 1 3". The call only queues the event; it is handled when
    // askWhile() pumps the loop.
    static void reportDevice(std::uint32_t address, std::uint16_t connectionId, bool inUse, bool byThisClient)
    {
        DeviceEvent d;
        d.address = address;
        d.connectionId = connectionId;
        d.state = inUse ? DeviceEvent::STATE_PRESENT | DeviceEvent::STATE_IN_USE : DeviceEvent::STATE_PRESENT;
        d.connectionUUID.fill(0xA1);
        // The device counts as ours when the UUID it is bound to equals the UUID of the
        // connection. The differing fill byte stands for another client.
        d.boundConnectionUUID.fill(byThisClient ? 0xA1 : 0x55);
        queuePayload(EVENT_DEVICE_STATE, d);
    }
};

TEST_F(WaiterCommandTest, UseIsAnsweredWhenTheDeviceIsInUseByThisClient)
{
    const ControlClient::Reply reply = askWhile(" use,hub1.5 ", EVENT_USE_DEVICE, [] {
        reportDevice(5, 1, true, false); // another client: not an answer
        reportDevice(5, 1, true, true);
    });
    EXPECT_EQ(reply.answer, "OK");
    // Both reports are recorded with the same text, because the text doesn't show whose binding it
    // is.
    EXPECT_EQ(posted(), (Events{"57 Q 5 1", "15 D 5 1 3", "15 D 5 1 3"}));
}

TEST_F(WaiterCommandTest, UseWithPasswordSendsThePasswordFirst)
{
    // The third field is the password, and the comma after it adds nothing to it. The password
    // event comes first, so that is the one to wait for.
    const ControlClient::Reply reply =
        askWhile("USE,hub1.5,secret,", EVENT_SEND_DEVICE_PASSWORD, [] { reportDevice(5, 1, true, true); });
    EXPECT_EQ(reply.answer, "OK");
    // posted() gives the events away, so they are kept in a local for the two checks that follow.
    // front() on an empty vector is undefined, hence the ASSERT before it.
    const Events events = posted();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "80 A 5 1 'secret'");
}

TEST_F(WaiterCommandTest, UseTrailingCommaIsAUseWithoutPassword)
{
    // The empty field after the last comma is dropped, so the request posts event 57 and not the
    // password event 80. The number is 2^32 + 5, device 5 on connection 1.
    const ControlClient::Reply reply =
        askWhile("USE,4294967301,", EVENT_USE_DEVICE, [] { reportDevice(5, 1, true, true); });
    EXPECT_EQ(reply.answer, "OK");
    EXPECT_EQ(posted().front(), "57 Q 5 1");
}

TEST_F(WaiterCommandTest, StopUsingIsAnsweredWhenTheDeviceIsFree)
{
    // The first report leaves the in-use bit set and must not end the wait; the second clears it,
    // which does.
    const ControlClient::Reply reply = askWhile("STOP USING,hub1.5", EVENT_STOP_USING_DEVICE, [] {
        reportDevice(5, 1, true, true); // still in use
        reportDevice(5, 1, false, false);
    });
    EXPECT_EQ(reply.answer, "OK");
    EXPECT_EQ(posted().front(), "58 Q 5 1");
}

TEST_F(WaiterCommandTest, UseRefusedByTheServerAnswersTheRefusal)
{
    // No device state is reported here. The refusal for the same device and connection ends the
    // wait by itself, and its result code is turned into the answer text.
    const ControlClient::Reply reply = askWhile("USE,hub1.5", EVENT_USE_DEVICE, [] {
        BindAckEvent ack;
        ack.address = 5;
        ack.connectionId = 1;
        ack.result = BindAckEvent::RESULT_IN_USE;
        queuePayload(EVENT_BIND_ACK, ack);
    });
    EXPECT_EQ(reply.answer, "FAILED: Already in use");
}

TEST_F(WaiterCommandTest, ListReverseAnswersTheServersList)
{
    // Both lists arrive as the same event, so the waiter has to compare the serial. If it took the
    // first list, the answer would be "wrong". The matching list is passed on as it is, with its
    // newline.
    const ControlClient::Reply reply = askWhile("LIST REVERSE,SERIAL1", EVENT_LIST_REVERSE_CLIENTS, [] {
        ListReverseClientsAckPayload other;
        other.serverSerial = "SERIAL2";
        other.clients = "wrong";
        queuePayload(EVENT_REVERSE_CLIENTS_LIST, other);
        ListReverseClientsAckPayload list;
        list.serverSerial = "SERIAL1";
        list.clients = "10.0.0.2:7573\n";
        queuePayload(EVENT_REVERSE_CLIENTS_LIST, list);
    });
    EXPECT_EQ(reply.answer, "10.0.0.2:7573\n");
    EXPECT_EQ(posted().front(), "76 S 'SERIAL1'");
}

class ShortWaiterTest : public DispatcherTest {
protected:
    void SetUp() override
    {
        DispatcherTest::SetUp();
        app_.addServer(1, "hub1");
        // The wait is limited to 1000 ms, which appears as "1 sec" in the answers. The limit is
        // set when the dispatcher starts, so these tests need a fixture of their own.
        startDispatcher(false, 1000ms);
    }
};

TEST_F(ShortWaiterTest, UnansweredWaitersEndWithTheTimeOutText)
{
    // Nothing reports device 9 or sends a list, so these requests run into the limit one after the
    // other, and the test takes about three seconds.
    EXPECT_EQ(ask("USE,hub1.9").answer, "FAILED: API Timeout 1 sec");
    EXPECT_EQ(ask("STOP USING,hub1.9").answer, "FAILED: API Timeout 1 sec");
    EXPECT_EQ(ask("LIST REVERSE,SERIAL1").answer, "FAILED: API Timeout 1 sec");
    // The events were posted before the waits ended: a time-out takes nothing back.
    EXPECT_EQ(posted(), (Events{"57 Q 9 1", "58 Q 9 1", "76 S 'SERIAL1'"}));
}

} // namespace

namespace {

TEST_F(CommandDispatcherTest, StateTextsOfTheApplicationCore)
{
    const ControlClient::Reply state = ask("GET CLIENT STATE");
    tinyxml2::XMLDocument doc;
    // The parse must succeed before the root element is used, so a failure ends the test here and
    // prints the answer.
    ASSERT_EQ(doc.Parse(state.answer.c_str(), state.answer.size()), tinyxml2::XML_SUCCESS) << state.answer;
    ASSERT_NE(doc.RootElement(), nullptr);
    EXPECT_STREQ(doc.RootElement()->Name(), "state");
    int servers = 0;
    for (auto* s = doc.RootElement()->FirstChildElement("server"); s; s = s->NextSiblingElement("server"))
        ++servers;
    // The server with the empty name is counted too.
    EXPECT_EQ(servers, 3);

    // The name is trimmed and compared without regard to case, and the answer gives it as the
    // server has it. An unknown name gets an empty answer.
    const std::string info = ask("SERVER INFO, OFFICE ").answer;
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(info.rfind("NAME: office\n", 0), 0u) << info;
    EXPECT_EQ(ask("SERVER INFO,nobody").answer, "");
    const std::string list = ask("list").answer;
    EXPECT_NE(list.find("(hub1.5)"), std::string::npos) << list;
}

} // namespace

namespace {

// The number and switch reads are open to every local user, so any key text
// may arrive: each one is answered and the settings stay as they were.
TEST_F(CommandDispatcherTest, OddSettingsKeysAreAnsweredAndChangeNothing)
{
    // A known value that is read again after each odd key, to show that the key didn't disturb it.
    app_.presetLong("/General/Kept", 9);
    const std::vector<std::string> keys = {
        "", "/", "//", "..", "../../x", "/General/../../..", "a/./b", "\\x", std::string(3000, '/'), "/General/Kept/"};
    for (const std::string& key : keys) {
        // Just a non-empty answer is required, because the value an odd key yields isn't fixed by
        // this test.
        EXPECT_EQ(ask("CONFIG_READ_INT," + key + ",5").answer.empty(), false) << key;
        EXPECT_EQ(ask("CONFIG_READ_BOOL," + key + ",1").answer.empty(), false) << key;
        EXPECT_EQ(ask("CONFIG_READ_INT,/General/Kept,0").answer, "9") << key;
    }
}

} // namespace
