// One connection against the fake server over loopback: the login as the
// server decodes it, the state reports, the hello hand-over with exactly one
// MSG_CLIENT_READY, pings both ways, the silence time-out, refused and
// truncated hellos, connect failures, accepted sockets and the close rules.

#include "ConnectionFixture.h"

#include "connection/LoginMessage.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "events/EventBus.h"
#include "events/ServerConfigChangedEvent.h"
#include "events/SetDebugLevelPayload.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/utils.h>

namespace {

using namespace std::chrono_literals;
using State = ConnectionEvent;

class ConnectionTest : public ConnectionFixture {
protected:
    // Index of the first received message of the type, or -1.
    static int firstIndex(const std::vector<FakeServer::Received>& all, std::uint8_t type)
    {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].message.type == type)
                return static_cast<int>(i);
        return -1;
    }

    // Waits until the server has seen n more pings than now: time enough for
    // anything the client would still send to arrive.
    void awaitMorePings(std::size_t n = 3)
    {
        // The last argument of waitFor is a zero-based index among the messages of that type,
        // hence the minus one: with 4 pings seen and n = 3 it waits for index 6, the seventh ping.
        // The ASSERT leaves just this helper; the calling test runs on with the failure recorded.
        const std::size_t seen = server->count(kFakePing);
        ASSERT_TRUE(server->waitFor(kFakePing, 5s, seen + n - 1)) << "pings stopped";
    }
};

TEST_F(ConnectionTest, LogsInFirstAndHandsOverOnce)
{
    // The blanks around the id are deliberate: the login further down must carry "lab client"
    // without them, while the blank inside stays.
    app.presetString("/General/ClientId", "  lab client  ");
    FakeServer::Options o;
    o.hello.serverName = "Rack 7";
    o.hello.serverSerial = "SN-7";
    o.hello.hostname = "rack7.lan";
    o.hello.interfaceName = "eth0";
    o.hello.major = 6;
    o.hello.minor = 1;
    o.hello.revision = 4;
    startServer(o);
    connectTo(1, "127.0.0.1", server->port(), "127.0.0.1:port");

    // The states are bits that add up: connected is 1 and hello handled is 2, so this waits for 3.
    // Connecting is 4 and closed is 8, as the literal lists in these tests show.
    ASSERT_TRUE(waitForState(1, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED)) << "no hand-over";
    ASSERT_TRUE(server->waitFor(kFakeClientReady, 5s));
    // A second MSG_CLIENT_READY would have had time to arrive by now, which gives the count of
    // exactly one below its meaning.
    awaitMorePings();

    const std::vector<FakeServer::Received> all = server->received();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].message.type, kFakeLogin) << "the login is the first message";
    std::string error;
    const auto login = FakeLogin::parse(all[0].message.payload, &error);
    // Must be an ASSERT, since login is dereferenced in the lines that follow.
    ASSERT_TRUE(login) << error;
    EXPECT_EQ(login->clientId, "lab client");
    // The expected name goes through the same 63-byte cut as the login, so the test also holds on
    // a machine with a very long host name.
    EXPECT_EQ(login->clientHostName, LoginMessage::utf8Prefix(wxGetHostName(), 63));
    EXPECT_EQ(login->version, (std::array<std::uint8_t, 3>{6, 0, 2}));
    EXPECT_EQ(server->count(kFakeLogin), 1u);
    EXPECT_EQ(server->count(kFakeClientReady), 1u);
    // Greater than 0 rules out two cases at once: -1, no such message, and 0, sent ahead of the
    // login.
    EXPECT_GT(firstIndex(all, kFakeClientReady), 0);

    // -2 is never reported; 4, 1, then 3 once the hello was handled.
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{4, 1, 3}));
    // The last report is the one with state 3, so it holds what the hello supplied next to the
    // host and port used for the connect.
    const ConnectionEvent e = lastEvent(1);
    EXPECT_EQ(e.serverName, "Rack 7");
    EXPECT_EQ(e.serverSerial, "SN-7");
    EXPECT_EQ(e.hostname, "rack7.lan");
    EXPECT_EQ(e.interfaceName, "eth0");
    EXPECT_EQ(e.serverMajor, 6);
    EXPECT_EQ(e.serverMinor, 1);
    EXPECT_EQ(e.serverRevision, 4);
    EXPECT_EQ(e.uuid, o.hello.uuid);
    EXPECT_EQ(e.host, "127.0.0.1");
    EXPECT_EQ(e.port, server->port());
    EXPECT_FALSE(e.secure);
    EXPECT_FALSE(e.error);
    EXPECT_NE(e.connectedTime, 0);
    EXPECT_NE(connections[1]->getProtocolHandler(), nullptr);

    ASSERT_TRUE(close(1));
    EXPECT_EQ(states(1).back(), State::STATE_CLOSED);
    // Counted again after the close, because the shutdown must not send another one.
    EXPECT_EQ(server->count(kFakeClientReady), 1u);
}

TEST_F(ConnectionTest, EmptyClientIdNamesTheUser)
{
    FakeServer::Options o;
    // One loopback address for each of the two connections made below.
    o.addresses = {"127.0.0.1", "127.0.0.2"};
    startServer(o);
    // The text is copied at once: the pointer from getenv may no longer be valid after the setenv
    // below.
    const char* saved = std::getenv("SUDO_USER");
    const std::string savedText = saved ? saved : "";

    // Set while no thread of a connection exists yet.
    ::setenv("SUDO_USER", "alice", 1);
    connectTo(1, "127.0.0.1", server->port());
    // The login carries the user's name, so its arrival shows that the variable has been read and
    // may be removed again.
    auto first = server->waitFor(kFakeLogin, 5s, 0);
    ::unsetenv("SUDO_USER");
    // Checked after the variable is gone, so that a failure here does not leave "alice" set for
    // later tests. The check of the second login waits for the restore in the same way.
    ASSERT_TRUE(first);
    connectTo(2, "127.0.0.2", server->port());
    auto second = server->waitFor(kFakeLogin, 5s, 1);
    if (saved)
        ::setenv("SUDO_USER", savedText.c_str(), 1);
    ASSERT_TRUE(second);

    // With SUDO_USER set, its value stands for both the name and the id in brackets.
    EXPECT_EQ(FakeLogin::parse(first->message.payload)->clientId, "alice (alice)");
    // Without it the text is built from what wxWidgets reports, the full name and then the login
    // name, cut to 63 bytes like the host name.
    const wxString user = wxGetUserName() + " (" + wxGetUserId() + ")";
    EXPECT_EQ(FakeLogin::parse(second->message.payload)->clientId, LoginMessage::utf8Prefix(user, 63));
}

TEST_F(ConnectionTest, PingsFlowAndServerPingsAreAnsweredBeforeTheHello)
{
    startServer();
    // The server keeps its hello back: pings must flow all the same.
    server->setHandler(kFakeLogin, nullptr);
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, State::STATE_CONNECTED));
    // Index 2 is the third ping.
    ASSERT_TRUE(server->waitFor(kFakePing, 5s, 2)) << "at least three pings, one per interval";

    // The acknowledgement carries the client's clock in whole seconds. Taking the time before the
    // request and after the answer gives a range that holds even if a second passes in between.
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    ASSERT_TRUE(server->sendServerPing(1));
    auto ack = server->waitFor(kFakeServerPingAck, 5s);
    ASSERT_TRUE(ack);
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    // Size of the whole message as sent; the time stamp is then parsed from its payload alone.
    EXPECT_EQ(ack->bytes.size(), 37u);
    const auto stamp = parseServerPingAck(ack->message.payload);
    ASSERT_TRUE(stamp);
    EXPECT_GE(*stamp, before);
    EXPECT_LE(*stamp, after);
    // No 3 in the list: the ping was answered while the hello was still outstanding.
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{4, 1}));
    EXPECT_EQ(server->count(kFakeClientReady), 0u);
}

TEST_F(ConnectionTest, SilentServerIsClosedAfterThePingTimeOut)
{
    // Replaces the fixture's time-out and has to be set before the connection is made.
    app.presetLong("/Transport/PingTimeout", 3);
    FakeServer::Options o;
    o.misbehaviour = FakeServer::Misbehaviour::Silence;
    startServer(o);
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    EXPECT_EQ(log.count("Server ping timeout, shutting down connection 1...", "serverPingThreadRoutine", wxLOG_Message),
              1u);
    // From 1 straight to 8: with no hello there is no 3. A time-out also closes without the error
    // flag, unlike a failed connect.
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{4, 1, 8}));
    EXPECT_FALSE(lastEvent(1).error);
    EXPECT_GE(server->count(kFakePing), 1u) << "pings went out while it waited";
    // The server's side of the session must end too, not just the client's report of it.
    EXPECT_TRUE(server->waitForSessionEnd(1, 5s));
}

TEST_F(ConnectionTest, WrongProtocolVersionIsLoggedAndTheConnectionStaysWithoutHandler)
{
    FakeServer::Options o;
    o.hello.protocolVersion = 9;
    // Gives sendDevices below a record to send; without one the check for absent device events
    // would prove nothing.
    FakeDevice device;
    o.devices.push_back(device);
    startServer(o);
    connectTo(1, "127.0.0.1", server->port());
    // State 3 is reported for a refused hello as well. It means that the hello was dealt with, not
    // that a handler exists, so the handler is checked separately.
    ASSERT_TRUE(waitForState(1, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED));
    EXPECT_EQ(log.count("Protocol version 9 is not handled. You need to upgrade your client AND server. Please "
                        "visit ",
                        "bindToProtocolHandler", wxLOG_Error),
              1u);
    EXPECT_EQ(connections[1]->getProtocolHandler(), nullptr);

    // Device records are discarded; pings still flow both ways.
    ASSERT_TRUE(server->sendDevices(1));
    ASSERT_TRUE(server->sendServerPing(1));
    ASSERT_TRUE(server->waitFor(kFakeServerPingAck, 5s));
    awaitMorePings();
    // Events already queued for the main loop are delivered first; otherwise the device count
    // could be 0 merely because nothing had been dispatched yet.
    TestEventLoop::pumpEvents();
    EXPECT_EQ(server->count(kFakeClientReady), 0u);
    EXPECT_EQ(recorder.count(EVENT_DEVICE_STATE), 0u);
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{4, 1, 3}));
}

TEST_F(ConnectionTest, TruncatedHelloEndsInThePingTimeOut)
{
    app.presetLong("/Transport/PingTimeout", 3);
    FakeServer::Options o;
    o.misbehaviour = FakeServer::Misbehaviour::TruncatedHello;
    startServer(o);
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    // An incomplete hello does not count as handled, so 3 is missing and the ping time-out ends
    // the connection. Compare the next test, where the message is complete but too short.
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{4, 1, 8}));
    EXPECT_EQ(log.count("Server ping timeout, shutting down connection 1..."), 1u);
    EXPECT_EQ(server->count(kFakeClientReady), 0u);
}

TEST_F(ConnectionTest, HelloShorterThanItsFixedPartIsRefused)
{
    FakeServer::Options o;
    // A complete message of 100 bytes, below the 187 of the fixed part: it is refused with a log
    // line, and the connection stays up.
    o.hello.payloadLength = 100;
    startServer(o);
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED));
    EXPECT_EQ(log.count("server hello of 100 bytes is too short, 187 needed", "bindToProtocolHandler", wxLOG_Error),
              1u);
    awaitMorePings();
    EXPECT_EQ(server->count(kFakeClientReady), 0u);
    // Until a hello is accepted, the serial field holds the text the connection was announced
    // with.
    EXPECT_EQ(lastEvent(1).serverSerial, "test entry") << "nothing of the hello is taken";
}

TEST_F(ConnectionTest, OldestHelloIsAcceptedWithTheLaterFieldsAtTheirStart)
{
    FakeServer::Options o;
    // Exactly the minimum: 187 bytes pass where the 100 of the test before were refused.
    o.hello.payloadLength = 187;
    o.hello.serverSerial = "";
    o.hello.serverName = "";
    startServer(o);
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED));
    ASSERT_TRUE(server->waitFor(kFakeClientReady, 5s));
    const ConnectionEvent e = lastEvent(1);
    // Serial and name follow different rules when empty: the serial overwrites what was there, the
    // name leaves the old value, which is empty here too.
    EXPECT_EQ(e.serverSerial, "") << "an empty serial replaces the announcement's text";
    EXPECT_EQ(e.serverName, "") << "an empty name is not taken";
    EXPECT_EQ(e.hostname, "");
    EXPECT_EQ(e.interfaceName, "");
    EXPECT_FALSE(e.remoteAdmin);
}

TEST_F(ConnectionTest, FailedConnectReportsConnectingThenClosedWithError)
{
    // A port nothing listens on: bound, never listening.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at the bind and getsockname reads it back.
    // Keeping the socket open until the connection has closed stops another process from taking
    // the port meanwhile.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    connectTo(1, "127.0.0.1", port);
    ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    ::close(holder);
    // No 1 between them: the connection was never established.
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{4, 8}));
    EXPECT_TRUE(lastEvent(1).error);
    EXPECT_EQ(
        log.count(wxString::Format("Could not connect to 127.0.0.1:%d", port), "closeOnConnectError", wxLOG_Message),
        1u);
    // The close came from the connection itself, after its delay.
    ASSERT_GE(recorder.count(EVENT_CLOSE_CONNECTION), 1u);
}

TEST_F(ConnectionTest, AcceptedSocketStartsAtOnceWithoutConnectingState)
{
    startServer();
    // The test makes the TCP connection itself and hands over the finished socket, as for a
    // connection that came in from outside.
    const int fd = connectedSocket(server->port());
    ASSERT_GE(fd, 0);
    adopt(1, fd, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, State::STATE_CONNECTED | State::STATE_HELLO_HANDLED));
    // The list starts at 1, since there is nothing left to connect. The login still goes out
    // first.
    EXPECT_EQ(states(1), (std::vector<std::int32_t>{1, 3}));
    ASSERT_TRUE(server->waitFor(kFakeClientReady, 5s));
    EXPECT_EQ(server->received()[0].message.type, kFakeLogin);
}

TEST_F(ConnectionTest, SecondCloseIsIgnoredAndClosedIsReportedOnce)
{
    startServer();
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, 3));
    // Three requests are queued before any is handled, and -1 addresses every connection, so all
    // three concern this one. Just the first may take effect.
    queueLong(EVENT_CLOSE_CONNECTION, 1);
    queueLong(EVENT_CLOSE_CONNECTION, -1);
    queueLong(EVENT_CLOSE_CONNECTION, 1);
    ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    // Let any further report arrive before counting.
    TestEventLoop::pumpUntil([] { return false; }, 200ms);
    std::size_t closed = 0;
    for (std::int32_t s : states(1))
        closed += s == State::STATE_CLOSED;
    EXPECT_EQ(closed, 1u);
    // Deleted before the next request is queued, so that the request finds no receiver.
    release(1);
    queueLong(EVENT_CLOSE_CONNECTION, 1); // for a deleted connection: reaches nobody
    TestEventLoop::pumpEvents();
}

TEST_F(ConnectionTest, CloseForAnotherIdLeavesTheConnectionAndMinusOneClosesAll)
{
    FakeServer::Options o;
    o.addresses = {"127.0.0.1", "127.0.0.2"};
    startServer(o);
    connectTo(1, "127.0.0.1", server->port());
    connectTo(2, "127.0.0.2", server->port());
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(waitForState(2, 3));
    ASSERT_TRUE(close(2));
    // Pings that keep coming after the close of 2 show that connection 1 still works, beyond its
    // last reported state.
    awaitMorePings(2);
    EXPECT_EQ(lastEvent(1).state, 3) << "closing 2 left 1 alone";
    release(2);

    // Uses the address of the deleted connection 2 under a new id, so two live connections exist
    // again for the -1 request.
    connectTo(3, "127.0.0.2", server->port());
    ASSERT_TRUE(waitForState(3, 3));
    queueLong(EVENT_CLOSE_CONNECTION, -1);
    ASSERT_TRUE(waitForState(1, State::STATE_CLOSED));
    ASSERT_TRUE(waitForState(3, State::STATE_CLOSED));
}

TEST_F(ConnectionTest, ServerDebugLevelGoesToTheNewestConnectionOnly)
{
    FakeServer::Options o;
    o.addresses = {"127.0.0.1", "127.0.0.2"};
    startServer(o);
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, 3));
    // Made after connection 1 is fully up, which settles which of the two is the newest.
    connectTo(2, "127.0.0.2", server->port());
    ASSERT_TRUE(waitForState(2, 3));
    SetDebugLevelPayload level;
    level.enabled = true;
    level.sessionTag = "dbg";
    queuePayload(EVENT_SET_SERVER_DEBUG_LEVEL, level);
    // The event is handled in the main loop, so the loop has to be pumped until the message has
    // reached the server.
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return server->count(MSG_SET_DEBUG_LEVEL) > 0; }));
    auto got = server->waitFor(MSG_SET_DEBUG_LEVEL, 5s);
    ASSERT_TRUE(got);
    // Leaves time for a wrongly sent copy from connection 1 to arrive before the count.
    awaitMorePings();
    EXPECT_EQ(server->count(MSG_SET_DEBUG_LEVEL), 1u);
    // The server numbers its sessions from 1 in order of arrival, so 2 is the newer connection.
    EXPECT_EQ(got->session, 2);
    ASSERT_EQ(got->message.payload.size(), 33u);
    // The first payload byte is the enabled flag.
    EXPECT_EQ(got->message.payload[0], 1);
}

TEST_F(ConnectionTest, ServerConfigChangeRepostsTheSnapshot)
{
    startServer();
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, 3));
    ServerConfigChangedEvent change;
    change.connectionId = 1;
    change.serverName = "Renamed";
    change.interfaceName = "ignored";
    change.skyReachEnabled = true;
    change.skyReachAuthorized = 1;
    change.skyReachPin = {9, 9, 9, 9};
    // The state stays 3 through a change, so waiting for a state would succeed at once on the old
    // report. The number of reports is what shows the new one.
    const std::size_t before = states(1).size();
    queuePayload(EVENT_SERVER_CONFIG_CHANGED, change);
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return states(1).size() == before + 1; }));
    const ConnectionEvent e = lastEvent(1);
    EXPECT_EQ(e.state, 3);
    EXPECT_EQ(e.serverName, "Renamed");
    EXPECT_TRUE(e.skyReachEnabled);
    EXPECT_EQ(e.skyReachAuthorized, 1);
    EXPECT_EQ(e.interfaceName, "lo") << "the interface is not taken from a change";
    EXPECT_EQ(e.skyReachPin, (std::array<std::uint8_t, 4>{})) << "nor the pin";

    // Only the id differs from the accepted change, so the id alone must be what keeps connection
    // 1 from reporting again.
    change.connectionId = 2; // another connection's change
    queuePayload(EVENT_SERVER_CONFIG_CHANGED, change);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(states(1).size(), before + 1);
}

TEST_F(ConnectionTest, CloseWhileTheHandOverWaitsMakesNoHandler)
{
    startServer();
    Connection* c = connectTo(1, "127.0.0.1", server->port());
    {
        // Bound after the connection, so it runs first and holds the
        // hand-over back: the connection never sees the event.
        EventRecorder swallow({EVENT_BIND_PROTOCOL_HANDLER}, false);
        // Once the recorder has the event, the connection is waiting for a hand-over that cannot
        // happen, and the close is requested in exactly that state.
        ASSERT_TRUE(swallow.waitFor(EVENT_BIND_PROTOCOL_HANDLER));
        queueLong(EVENT_CLOSE_CONNECTION, 1);
        ASSERT_TRUE(waitForState(1, State::STATE_CLOSED)) << "the waiting hand-over kept the shutdown from ending";
    }
    // The held-back event arrives late: the hand-over was given up.
    queueLong(EVENT_BIND_PROTOCOL_HANDLER, 1);
    // The recorder is gone by now, so this event does reach the connection. It must neither make a
    // handler nor send MSG_CLIENT_READY.
    TestEventLoop::pumpEvents();
    EXPECT_EQ(c->getProtocolHandler(), nullptr);
    EXPECT_EQ(server->count(kFakeClientReady), 0u);
}

TEST_F(ConnectionTest, MessagesQueuedAfterTheShutdownAreFreedUnsent)
{
    startServer();
    Connection* c = connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, 3));
    ASSERT_TRUE(close(1));
    // Taken after the close has been reported, so any growth would come from the messages queued
    // below.
    const std::size_t seen = server->received().size();
    // The connection object still exists after its shutdown and takes over each block passed to
    // it.
    for (int i = 0; i < 5; ++i)
        c->queueTxMsg(allocateMessage(MSG_USE_DEVICE, 0));
    release(1); // ASan reports any block left behind
    EXPECT_EQ(server->received().size(), seen);
    EXPECT_EQ(server->count(MSG_USE_DEVICE), 0u);
}

TEST_F(ConnectionTest, ConnectionDeletedWithoutCloseEndsItsThreads)
{
    startServer();
    connectTo(1, "127.0.0.1", server->port());
    ASSERT_TRUE(waitForState(1, 3));
    // Deleting without a close request must end the session by itself; the server seeing its end
    // is the proof.
    release(1);
    EXPECT_TRUE(server->waitForSessionEnd(1, 5s));
}

} // namespace
