// The protocol handler as an object: its message table and handler thread,
// plain device answers, its event bindings and the rule by which each
// handler tells its own events from other connections' and lets them pass.

#include <functional>
#include <set>

#include "ProtocolHandlerHarness.h"
#include "connection/ProtocolMessage.h"
#include "events/AddressConnIdStringPayload.h"
#include "events/EncryptedRequest.h"
#include "events/EventIds.h"
#include "events/IgnoreDevicePayload.h"
#include "events/PortPowerControlPayload.h"
#include "events/QualifiedAddressPayload.h"
#include "events/RenameServerByHostnamePortEvent.h"
#include "events/RenameServerPayload.h"
#include "events/ReversePayload.h"
#include "events/SendToGadgetPayload.h"
#include "events/SetDeviceNicknamePayload.h"
#include "events/StringPayload.h"
#include "events/ToggleSkyReachPayload.h"

namespace {

// Differs from the default link, connection 1, in each form of address the requests use, so no
// request meant for one can match the other.
FakeProtocolLink::Fields secondConnection()
{
    FakeProtocolLink::Fields f;
    f.connectionId = 2;
    f.serverSerial = "SERIAL-B";
    f.serverName = "Server B";
    f.serverHostname = "server-b";
    f.transportHost = "server-b.example";
    f.transportPort = 7576;
    f.transportAddressText = "192.0.2.11";
    return f;
}

// The addressee of a request event, in each of the forms the handlers test.
struct Addressee {
    // Which of these counts depends on the request: some name the connection id, some the server's
    // serial, and renaming by address takes host and port.
    std::uint16_t connectionId;
    wxString serial;
    wxString host;
    int port;
};

const Addressee kSecond{2, "SERIAL-B", "server-b", 7576};
// Matches neither handler in any form, which makes it the probe for events that every handler must
// let pass.
const Addressee kNobody{3, "SERIAL-C", "server-c", 7577};

class ProtocolHandlerTest : public ProtocolHandlerFixture {};

} // namespace

TEST_F(ProtocolHandlerTest, ConstructionSendsClientReadyAsTheOnlyMessage)
{
    makeHandler();
    const auto sent = link().sentBytes();
    ASSERT_EQ(sent.size(), 1u);
    // A message without payload is just the 33-byte header. Its first byte is the type, 9 for
    // MSG_CLIENT_READY, and all others are zero.
    std::vector<std::uint8_t> expected(33, 0);
    expected[0] = 9;
    EXPECT_EQ(sent[0], expected);
}

TEST_F(ProtocolHandlerTest, MessageTableHoldsExactlyTheServerMessagesItHandles)
{
    ProtocolHandler& h = makeHandler();
    const std::set<int> handled = {7,  14, 16, 19, 21, 23, 24, 27, 29, 31, 32, 34, 37, 39, 41,
                                   45, 49, 55, 57, 60, 65, 67, 71, 73, 76, 79, 82, 86, 90, 91};
    for (int type = 0; type < 256; ++type)
        EXPECT_EQ(ProtocolHandlerInternals::handlerFor(h, static_cast<std::uint8_t>(type)) != nullptr,
                  handled.count(type) == 1)
            << type;
    const std::set<int> plain = {19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73};
    for (int type : plain)
        EXPECT_EQ(ProtocolHandlerInternals::handlerFor(h, static_cast<std::uint8_t>(type)),
                  &ProtocolHandler::passAnswer)
            << type;
    // The receive thread takes exactly the answers the bridge replies to the kernel with.
    std::set<int> transfer = plain;
    transfer.insert({14, 76});
    for (int type = 0; type < 256; ++type) {
        MessagePtr m = allocateMessage(static_cast<std::uint8_t>(type), 0);
        ASSERT_NE(m, nullptr);
        const bool taken = h.takeTransferAnswer(m);
        EXPECT_EQ(taken, transfer.count(type) == 1) << type;
    }
}

TEST_F(ProtocolHandlerTest, EventsAreBoundInTheirFixedOrder)
{
    std::vector<int> ids;
    for (const auto& b : ProtocolHandlerInternals::eventTable())
        ids.push_back(b.id);
    EXPECT_EQ(ids, (std::vector<int>{16, 17,  18,  84, 25, 2,  1,   64,  66,  70,  73,  74,  75, 103,
                                     76, 101, 106, 80, 94, 15, 110, 111, 145, 147, 148, 152, 154}));
}

TEST_F(ProtocolHandlerTest, MessageOfAnUnknownTypeIsFreedAndTheNextIsHandled)
{
    makeHandler();
    installBridge();
    const std::uint8_t junk[] = {1, 2, 3};
    deliver(200, 1, junk);
    deliver(0, 0, {}); // MSG_LOGIN has no handler on this side either
    deliver(19, 4, junk);
    ASSERT_TRUE(bridge_.waitForAnswers(1));
    // The first answer alone would not show that it is the only one. After the drain all three
    // messages have been dealt with, so the count of one is final.
    drain();
    ASSERT_EQ(bridge_.answers().size(), 1u);
    EXPECT_EQ(bridge_.answers()[0].bytes[0], 19);
}

// A server sending messages no handler takes, fast, writes one log line for
// the connection, not one each.
TEST_F(ProtocolHandlerTest, MessagesWithoutAHandlerAreCountedInOneLineWhenTheHandlerEnds)
{
    TestEventLoop::pumpEvents(); // what earlier handlers logged goes elsewhere
    LogCapture log;
    makeHandler();
    constexpr int kSent = 5000;
    for (int i = 0; i < kSent; ++i)
        deliver(static_cast<std::uint8_t>(i % 2 ? 200 : 0), 1, {});
    drain();
    EXPECT_EQ(log.countContaining("no handler"), 0u) << "nothing while the connection lasts";
    destroyHandlers();
    // Logged on the handler's thread: shown once the main thread flushes.
    TestEventLoop::pumpUntil([&] { return log.countContaining("no handler") > 0; });
    EXPECT_EQ(log.countContaining("no handler"), 1u);
    EXPECT_EQ(
        log.countContaining(wxString::Format("%d messages from server Server A on connection", kSent), wxLOG_Message),
        1u);
}

TEST_F(ProtocolHandlerTest, PlainDeviceAnswersAreFreedWithoutABridgeAndPassedUnchangedWithOne)
{
    makeHandler({});
    const std::uint8_t payload[] = {0xde, 0xad, 0xbe, 0xef};
    deliver(19, 7, payload);
    drain();
    EXPECT_TRUE(bridge_.answers().empty());

    installBridge();
    for (std::uint8_t type : {19, 21, 23, 27, 29, 31, 32, 34, 37, 71, 73}) {
        FakeMessage m;
        m.type = type;
        m.requestId = 0x01020304;
        m.address = 7;
        m.context = {1, 2, 3, 4, 5, 6, 7, 8};
        m.payload.assign(std::begin(payload), std::end(payload));
        const auto bytes = FakeCodec::encodeMessage(m);
        MessagePtr message = copyMessage(bytes);
        ASSERT_NE(message, nullptr);
        const void* block = message.get();
        const std::size_t before = bridge_.answers().size();
        handler().queueMsg(std::move(message));
        ASSERT_TRUE(bridge_.waitForAnswers(before + 1));
        const auto a = bridge_.answers().back();
        EXPECT_EQ(a.bytes, bytes) << int(type);
        EXPECT_EQ(a.connectionId, 1) << int(type);
        EXPECT_EQ(a.block, block) << "passed by pointer, not copied: type " << int(type);
    }
}

TEST_F(ProtocolHandlerTest, EverythingQueuedBeforeTheEndIsHandledOnceAndInOrder)
{
    makeHandler();
    installBridge();
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) {
        FakeMessage m;
        m.type = 19;
        // The request id serves as a sequence number, by which a lost, doubled or reordered
        // message can be told.
        m.requestId = static_cast<std::uint32_t>(i);
        handler().queueMsg(copyMessage(FakeCodec::encodeMessage(m)));
    }
    // As the connection's shutdown does it.
    handler().queueMsg(nullptr);
    // The null message ends the handler's thread only after the 200 before it are done, so once
    // the join returns the answers are complete and no waiting is needed.
    handler().joinThread();
    const auto answers = bridge_.answers();
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        FakeMessage m;
        ASSERT_TRUE(FakeCodec::decodeMessage(answers[i].bytes, m));
        EXPECT_EQ(m.requestId, static_cast<std::uint32_t>(i));
    }
    // The thread has already been joined here, and the destructor has to cope with that.
    destroyHandlers();
}

TEST_F(ProtocolHandlerTest, MessagesQueuedAfterTheEndAreFreedByTheDestructor)
{
    makeHandler();
    handler().queueMsg(nullptr);
    handler().joinThread();
    const std::uint8_t text[] = {'x', 0};
    // No thread is left to take this message, so it stays in the queue until the handler goes.
    deliver(79, 0, text);
    destroyHandlers(); // LeakSanitizer would report the message otherwise
    // Gives an event that was posted after all the chance to reach the recorder, without which the
    // zero below would prove nothing.
    TestEventLoop::pumpEvents();
    EXPECT_EQ(eventCount(EVENT_SERVER_TEXT), 0u);
}

TEST_F(ProtocolHandlerTest, AfterUnbindingNoEventReachesTheHandler)
{
    makeHandler();
    // Drops the client-ready message from construction, so the count below starts at zero.
    link().clearSent();
    handler().unbindEvents();
    AddressConnIdStringPayload p;
    p.connectionId = 1;
    post(EVENT_REQUEST_SERVER_TEXT, p);
    QualifiedAddressPayload use;
    use.connectionId = 1;
    use.address = 3;
    post(EVENT_PERFORM_USE_DEVICE, use);
    EXPECT_EQ(link().sentCount(), 0u);
    // Nobody consumed the consuming request either.
    EXPECT_EQ(eventCount(EVENT_REQUEST_SERVER_TEXT), 1u);
    handler().unbindEvents(); // a second call changes nothing
}

TEST_F(ProtocolHandlerTest, UseRequestForConnectionTwoGoesOnlyToConnectionTwo)
{
    makeHandler();
    makeHandler(secondConnection());
    // Each handler sent its client-ready message when it was made, and that would spoil the
    // counts.
    link(0).clearSent();
    link(1).clearSent();
    QualifiedAddressPayload p;
    p.connectionId = 2;
    p.address = 0x11;
    post(EVENT_PERFORM_USE_DEVICE, p);
    EXPECT_EQ(link(0).sentCount(), 0u);
    const auto sent = link(1).sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 25);
    EXPECT_EQ(sent[0].address, 0x11u);
}

// One row per bound request event: how to post it to an addressee, what the
// addressed handler sends, and whether the event goes on to other handlers.
struct RequestRow {
    // The event id, used both to find the event in the recorder and to name the row in a failure.
    int id;
    std::function<void(ProtocolHandlerFixture&, const Addressee&)> post;
    // Type and address are those of the sent message's header. Where the payload names device 5
    // but the address here is 0, the header must not carry the device.
    std::uint8_t type;
    std::uint32_t address;
    // False for a request that its addressee consumes. Even then the event goes on when no handler
    // is addressed.
    bool passesOn;
};

class RequestRoutingTest : public ProtocolHandlerFixture {
public:
    template <class T> void postEvent(int id, const T& p) { post(id, p); }
    void postLongEvent(int id, long v) { postLong(id, v); }

    // Device 5 is the address the table expects wherever a request puts its device into the
    // header.
    static QualifiedAddressPayload qualified(const Addressee& a)
    {
        QualifiedAddressPayload p;
        p.address = 5;
        p.connectionId = a.connectionId;
        return p;
    }
    static AddressConnIdStringPayload withText(const Addressee& a)
    {
        AddressConnIdStringPayload p;
        p.address = 5;
        p.connectionId = a.connectionId;
        p.string = "text";
        return p;
    }
    static std::vector<RequestRow> rows();
};

std::vector<RequestRow> RequestRoutingTest::rows()
{
    using F = ProtocolHandlerFixture;
    // The cast holds because the rows are only ever run with a RequestRoutingTest, as the routing
    // test passes *this.
    auto self = [](F& f) -> RequestRoutingTest& { return static_cast<RequestRoutingTest&>(f); };
    // q and t make the post functions for requests whose payload is just an address and connection
    // id, or those with a text. The id is captured by value, since the function outlives the call
    // that made it.
    auto q = [self](int id) { return [self, id](F& f, const Addressee& a) { self(f).postEvent(id, qualified(a)); }; };
    auto t = [self](int id) { return [self, id](F& f, const Addressee& a) { self(f).postEvent(id, withText(a)); }; };
    return {
        {EVENT_PERFORM_USE_DEVICE, q(EVENT_PERFORM_USE_DEVICE), 25, 5, true},
        {EVENT_PERFORM_STOP_USING_DEVICE, q(EVENT_PERFORM_STOP_USING_DEVICE), 35, 5, true},
        {EVENT_RENAME_SERVER,
         [self](F& f, const Addressee& a) {
             // Addressed by the server's serial alone; this payload is given no connection id.
             RenameServerPayload p;
             p.serverSerial = a.serial;
             p.serverName = "New";
             self(f).postEvent(EVENT_RENAME_SERVER, p);
         },
         40, 0, true},
        {EVENT_RENAME_SERVER_BY_HOST_PORT,
         [self](F& f, const Addressee& a) {
             // Host and port have to name the same server. For the second link these are its
             // server host name and its transport port.
             RenameServerByHostnamePortEvent p;
             p.hostname = a.host;
             p.port = a.port;
             p.newName = "New";
             self(f).postEvent(EVENT_RENAME_SERVER_BY_HOST_PORT, p);
         },
         40, 0, true},
        {EVENT_SET_DEVICE_NICKNAME,
         [self](F& f, const Addressee& a) {
             // Names device 5, but the row expects 0 in the header.
             SetDeviceNicknamePayload p;
             p.connectionId = a.connectionId;
             p.address = 5;
             p.nickname = "nick";
             self(f).postEvent(EVENT_SET_DEVICE_NICKNAME, p);
         },
         42, 0, true},
        {EVENT_SEND_CUSTOM_EVENT, t(EVENT_SEND_CUSTOM_EVENT), 47, 0, true},
        {EVENT_SET_PORT_POWER,
         [self](F& f, const Addressee& a) {
             PortPowerControlPayload p;
             p.connectionId = a.connectionId;
             p.address = 5;
             p.powerOn = 1;
             self(f).postEvent(EVENT_SET_PORT_POWER, p);
         },
         48, 5, true},
        {EVENT_SERVER_ADMIN_REQUEST,
         [self](F& f, const Addressee& a) { self(f).postLongEvent(EVENT_SERVER_ADMIN_REQUEST, a.connectionId); }, 54, 0,
         true},
        {EVENT_REMOTE_EXEC_REQUEST,
         [self](F& f, const Addressee& a) {
             // The length is passed along because the data is bytes, not text.
             EncryptedRequest p("\x01\x02", 2);
             p.connectionId = a.connectionId;
             self(f).postEvent(EVENT_REMOTE_EXEC_REQUEST, p);
         },
         56, 0, true},
        {EVENT_ENCRYPTED_REQUEST,
         [self](F& f, const Addressee& a) {
             EncryptedRequest p("\x01\x02", 2);
             p.connectionId = a.connectionId;
             self(f).postEvent(EVENT_ENCRYPTED_REQUEST, p);
         },
         69, 0, true},
        {EVENT_SEND_IGNORE_DEVICE,
         [self](F& f, const Addressee& a) {
             // The links here keep their default server version, for which this request is sent
             // rather than refused.
             IgnoreDevicePayload p;
             p.connectionId = a.connectionId;
             self(f).postEvent(EVENT_SEND_IGNORE_DEVICE, p);
         },
         61, 0, true},
        {EVENT_ADD_REVERSE_CLIENT,
         [self](F& f, const Addressee& a) {
             ReversePayload p;
             p.serverSerial = a.serial;
             p.clientHost = "10.0.0.1";
             p.clientPort = 7573;
             self(f).postEvent(EVENT_ADD_REVERSE_CLIENT, p);
         },
         62, 0, true},
        {EVENT_REMOVE_REVERSE_CLIENT,
         [self](F& f, const Addressee& a) {
             ReversePayload p;
             p.serverSerial = a.serial;
             p.clientHost = "10.0.0.1";
             p.clientPort = 7573;
             self(f).postEvent(EVENT_REMOVE_REVERSE_CLIENT, p);
         },
         63, 0, true},
        {EVENT_SEND_SERVER_TEXT, t(EVENT_SEND_SERVER_TEXT), 80, 0, false},
        {EVENT_LIST_REVERSE_CLIENTS,
         [self](F& f, const Addressee& a) {
             // The payload's only text is the serial, which here decides who is addressed; in the
             // requests made with t the text is content and the connection id decides.
             StringPayload p;
             p.string = a.serial;
             self(f).postEvent(EVENT_LIST_REVERSE_CLIENTS, p);
         },
         64, 0, false},
        {EVENT_REQUEST_SERVER_TEXT, t(EVENT_REQUEST_SERVER_TEXT), 78, 0, false},
        {EVENT_REQUEST_DEVICE_TIMES, t(EVENT_REQUEST_DEVICE_TIMES), 81, 5, false},
        {EVENT_SEND_DEVICE_PASSWORD, t(EVENT_SEND_DEVICE_PASSWORD), 66, 5, false},
        {EVENT_TOGGLE_SKYREACH,
         [self](F& f, const Addressee& a) {
             ToggleSkyReachPayload p;
             p.serverSerial = a.serial;
             p.on = true;
             self(f).postEvent(EVENT_TOGGLE_SKYREACH, p);
         },
         75, 0, true},
        {EVENT_CLAIM_PORT, q(EVENT_CLAIM_PORT), 83, 5, true},
        {EVENT_RELEASE_PORT, q(EVENT_RELEASE_PORT), 84, 5, true},
        {EVENT_REQUEST_DEVICE_TIME, q(EVENT_REQUEST_DEVICE_TIME), 85, 5, false},
        {EVENT_AUTOPROBE_OFF, q(EVENT_AUTOPROBE_OFF), 87, 0, false},
        {EVENT_AUTOPROBE_ON, q(EVENT_AUTOPROBE_ON), 88, 0, false},
        {EVENT_REQUEST_AVAILABLE_GADGETS, q(EVENT_REQUEST_AVAILABLE_GADGETS), 89, 5, false},
        {EVENT_SEND_TO_GADGET,
         [self](F& f, const Addressee& a) {
             SendToGadgetPayload p;
             p.address = 5;
             // The request is routed by myConnectionId. The target is 9, which no link has, so a
             // handler that compared the wrong field would send nothing and fail the row.
             p.myConnectionId = a.connectionId;
             p.targetConnectionId = 9;
             self(f).postEvent(EVENT_SEND_TO_GADGET, p);
         },
         91, 5, false},
    };
}

TEST_F(RequestRoutingTest, EachRequestReachesOnlyItsConnectionAndPassesOnWhereItShould)
{
    makeHandler();
    makeHandler(secondConnection());
    const auto table = rows();
    // Every bound request id but the device records has a row.
    EXPECT_EQ(table.size(), ProtocolHandlerInternals::eventTable().size() - 1);
    for (const RequestRow& row : table) {
        SCOPED_TRACE(testing::Message() << "event " << row.id);
        link(0).clearSent();
        link(1).clearSent();
        recorder_.clear();

        row.post(*this, kSecond);
        EXPECT_EQ(link(0).sentCount(), 0u);
        const auto sent = link(1).sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, row.type);
        EXPECT_EQ(sent[0].address, row.address);
        EXPECT_EQ(eventCount(row.id), row.passesOn ? 1u : 0u);

        recorder_.clear();
        row.post(*this, kNobody);
        EXPECT_EQ(link(0).sentCount(), 0u);
        EXPECT_EQ(link(1).sentCount(), 1u);
        EXPECT_EQ(eventCount(row.id), 1u) << "an event for nobody passes every handler";
    }
}

// The second handler was bound later and is asked first, so the event must get past it to reach
// connection 1. A handler that consumed events before looking at the connection id would leave
// link 0 with nothing.
TEST_F(RequestRoutingTest, ConsumedRequestForTheFirstConnectionIsSentOnceThere)
{
    makeHandler();
    makeHandler(secondConnection());
    link(0).clearSent();
    link(1).clearSent();
    post(EVENT_REQUEST_SERVER_TEXT, withText({1, "", "", 0}));
    EXPECT_EQ(link(0).sentCount(), 1u);
    EXPECT_EQ(link(1).sentCount(), 0u);
    EXPECT_EQ(eventCount(EVENT_REQUEST_SERVER_TEXT), 0u);
}

// The class of the payload is checked before its fields are read. A mismatch is never sent, and
// even requests that are normally consumed, such as EVENT_SEND_SERVER_TEXT, go on to the next
// handler.
TEST_F(RequestRoutingTest, PayloadOfAnotherClassIsLoggedAndPassedOn)
{
    makeHandler();
    link().clearSent();
    LogCapture logs;
    StringPayload wrong;
    wrong.string = "1";
    post(EVENT_PERFORM_USE_DEVICE, wrong);
    post(EVENT_SEND_SERVER_TEXT, wrong);
    QualifiedAddressPayload alsoWrong;
    post(EVENT_SEND_TO_GADGET, alsoWrong);
    EXPECT_EQ(link().sentCount(), 0u);
    EXPECT_EQ(eventCount(EVENT_PERFORM_USE_DEVICE), 1u);
    EXPECT_EQ(eventCount(EVENT_SEND_SERVER_TEXT), 1u);
    EXPECT_EQ(eventCount(EVENT_SEND_TO_GADGET), 1u);
    // One line for each of the three events at least; other log lines in between do no harm.
    EXPECT_GE(logs.lines().size(), 3u);
}

// An event without a payload must not be taken for one with default values. Of the two counted
// below, EVENT_CLAIM_PORT always passes on, while EVENT_AUTOPROBE_ON would be consumed if it were
// addressed here.
TEST_F(RequestRoutingTest, RequestsWithoutAPayloadArePassedOn)
{
    makeHandler();
    link().clearSent();
    LogCapture logs;
    queueEvent(EVENT_CLAIM_PORT);
    queueEvent(EVENT_AUTOPROBE_ON);
    queueEvent(EVENT_DEVICE_STATE);
    TestEventLoop::pumpEvents();
    EXPECT_EQ(link().sentCount(), 0u);
    EXPECT_EQ(eventCount(EVENT_CLAIM_PORT), 1u);
    EXPECT_EQ(eventCount(EVENT_AUTOPROBE_ON), 1u);
}
