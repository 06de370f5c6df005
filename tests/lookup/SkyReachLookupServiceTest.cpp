// The SkyReach lookup service: its own id and pin in the settings, the SkyReach entries
// of the manual list, and the refresh thread's attempts against the independent test
// rendezvous server and test peer (rendezvous_fixture.py) in a private namespace: a
// brokered path becomes a SkyReachTransport announced as a found server, a wrong pin
// removes the address, a connected server gets no attempt, undecodable entries are
// logged and skipped.

#include "SkyReachFixture.h"

#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LookupStateChangePayload.h"
#include "events/SkyReachRendezvousConnectionAvailablePayload.h"
#include "events/StringPayload.h"
#include "lookup/SkyReachLookupService.h"
#include "support/Hex.h"
#include "support/RendezvousScript.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

// The 32 hex digits give the 16 id bytes. The test peer registers under this id, and the same text
// is compared with the ids that the script events report, so it stays lower case.
constexpr const char* kPeerIdHex = "00112233445566778899aabbccddeeff";
constexpr const char* kPeerPinHex = "01020304";

// Sixteen bytes need at most 22 base58 characters, so the 30-byte buffer has room for the text and
// its end mark.
std::string idText(const std::array<std::uint8_t, 16>& id)
{
    char text[30] = {};
    std::size_t size = sizeof text;
    encodeBase58Id(text, size, id.data());
    return text;
}

// Four bytes need at most six base58 characters, so ten are enough here.
std::string pinText(const std::array<std::uint8_t, 4>& pin)
{
    char text[10] = {};
    std::size_t size = sizeof text;
    encodeBase58Pin(text, size, pin.data());
    return text;
}

std::string peerAddress(const std::string& pinHex = kPeerPinHex)
{
    return idText(bytesFromHex<16>(kPeerIdHex)) + "-" + pinText(bytesFromHex<4>(pinHex));
}

// Shortens the waits so that several refresh passes fit into one test, which the tests that count
// passes or repeated log lines depend on.
SkyReachLookupService::Options quickOptions()
{
    SkyReachLookupService::Options o;
    o.refreshInterval = 300ms;
    o.rendezvous.sleepStep = 20ms;
    o.rendezvous.retryDelay = 200ms;
    in_addr local{};
    inet_pton(AF_INET, "127.0.0.2", &local);
    o.localAddresses = {local};
    return o;
}

// ---------------------------------------------------------------- settings only

class SkyReachServiceSettingsTest : public EventLoopTest {
protected:
    TestApplication app;

    std::unique_ptr<SkyReachLookupService> makeService(SkyReachLookupService::Options o = {})
    {
        // Nothing is listed, so the refresh thread never sends anything.
        return std::make_unique<SkyReachLookupService>(&app, SkyReachLookupService::ConnectedQuery(), o);
    }
    // Unbinds the handlers while the service still exists, then destroys it. The pointer is taken
    // by reference, so the caller is left with an empty one.
    static void finish(std::unique_ptr<SkyReachLookupService>& s)
    {
        s->unbindEvents();
        s.reset();
    }
    wxString hubs() { return app.readString("/Settings/ManualHubs", "<none>"); }
};

// Runs two services one after the other on the same settings. The first has to make an id and a
// pin and store them, the second has to find them there.
TEST_F(SkyReachServiceSettingsTest, MakesItsIdFromTheKernelUuidAndReadsItBackUnchanged)
{
    const std::string uuidFile = std::string(app.directory().utf8_str()) + "/uuid";
    std::ofstream(uuidFile) << "0123abcd-4567-4890-a1b2-c3d4e5f60718\n";
    SkyReachLookupService::Options o;
    o.uuidPath = uuidFile.c_str();
    auto first = makeService(o);
    EXPECT_EQ(first->getName(), "SkyReach Lookup");
    EXPECT_EQ(first->getDescription(), "Easily finds USB servers wherever they are");
    const SkyReachId id = first->getOwnId();
    // The dashes are dropped and each pair of digits becomes one byte in reading order: 01 23 ab
    // cd at the front, and the final 18 in byte 15.
    EXPECT_EQ(id[0], 0x01);
    EXPECT_EQ(id[1], 0x23);
    EXPECT_EQ(id[2], 0xab);
    EXPECT_EQ(id[3], 0xcd);
    EXPECT_EQ(id[15], 0x18);
    const wxString storedId = app.readString("/Transport/SkyReachId", "");
    const wxString storedPin = app.readString("/Transport/SkyReachPin", "");
    EXPECT_EQ(storedId, wxString(idText(id)));
    EXPECT_FALSE(storedPin.empty());
    const SkyReachPin pin = first->getOwnPin();
    EXPECT_NE(pin, SkyReachPin{});
    finish(first);

    // A different UUID is put in the file before the second start. An id made afresh would be
    // nearly all ff bytes, so an equal id shows that it came from the settings.
    std::ofstream(uuidFile) << "ffffffff-ffff-4fff-bfff-ffffffffffff\n";
    auto second = makeService(o);
    EXPECT_EQ(second->getOwnId(), id);
    EXPECT_EQ(second->getOwnPin(), pin);
    EXPECT_EQ(app.readString("/Transport/SkyReachId", ""), storedId);
    finish(second);
}

TEST_F(SkyReachServiceSettingsTest, UndecodableIdOrPinIsReplacedWithAnErrorLine)
{
    struct Case {
        const char* key;
        const char* stored;
        const char* line;
    };
    const Case cases[] = {
        {"/Transport/SkyReachPin", "0abc", "Cannot decode your skyReachPin, regenerating..."},
        {"/Transport/SkyReachPin", "abOc", "Cannot decode your skyReachPin, regenerating..."},
        {"/Transport/SkyReachPin", "Iabc", "Cannot decode your skyReachPin, regenerating..."},
        {"/Transport/SkyReachPin", "abcl", "Cannot decode your skyReachPin, regenerating..."},
        {"/Transport/SkyReachId", "zzzzzzzzzzzzzzzzzzzzzz", "Cannot decode your skyReachId, regenerating..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        app.presetString(c.key, c.stored);
        // Capture starts before the service is made because the line is logged while it is
        // constructed: the count is taken without pumping events in between.
        LogCapture log;
        auto s = makeService();
        EXPECT_EQ(log.countContaining(c.line, wxLOG_Error), 1u);
        EXPECT_NE(app.readString(c.key, ""), wxString(c.stored));
        finish(s);
    }
    // A pin of only the first character decodes to zero bytes: kept as it is.
    app.presetString("/Transport/SkyReachPin", "1111");
    auto s = makeService();
    EXPECT_EQ(s->getOwnPin(), SkyReachPin{});
    EXPECT_EQ(app.readString("/Transport/SkyReachPin", ""), "1111");
    finish(s);
}

TEST_F(SkyReachServiceSettingsTest, AddsAndRemovesManualListEntries)
{
    const wxString a = "AAAAAAAAAAAAAAAAAAAAAA-bbbb";
    const wxString b = "CCCCCCCCCCCCCCCCCCCCCC-dddd";
    struct Case {
        const char* name;
        int id;
        wxString before;
        wxString address;
        wxString after; // "<none>": nothing was written
    };
    // Entries are compared whole, so a + "x" does not count as a. Removing rewrites the list
    // without its empty entries: "a,,b,a" minus a leaves "b". When nothing matches, the text stays
    // as it was, and "h:1,,x" keeps its empty entry.
    const Case cases[] = {
        {"add to an empty list", EVENT_ADD_SKYREACH_ADDRESS, "", a, a},
        {"add behind others", EVENT_ADD_SKYREACH_ADDRESS, "host:7575", a, "host:7575," + a},
        {"add one already listed", EVENT_ADD_SKYREACH_ADDRESS, "host:7575," + a, a, "host:7575," + a},
        {"add one only inside a longer entry", EVENT_ADD_SKYREACH_ADDRESS, a + "x", a, a + "x," + a},
        {"remove the only entry", EVENT_REMOVE_SKYREACH_ADDRESS, a, a, ""},
        {"remove the middle one", EVENT_REMOVE_SKYREACH_ADDRESS, "h:1," + a + "," + b, a, "h:1," + b},
        {"remove every copy and the empty entries", EVENT_REMOVE_SKYREACH_ADDRESS, a + ",," + b + "," + a, a, b},
        {"remove one not listed", EVENT_REMOVE_SKYREACH_ADDRESS, "h:1,,x", a, "h:1,,x"},
    };
    // One service handles all the cases while the setting is changed underneath it, so each event
    // has to work on the list as stored at that moment, not on a copy kept from the start.
    auto s = makeService();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.presetString("/Settings/ManualHubs", c.before);
        EventRecorder seen({c.id});
        StringPayload p;
        p.string = c.address;
        ASSERT_TRUE(queuePayload(c.id, p));
        ASSERT_TRUE(seen.waitFor(c.id));
        // The recorder having seen the event does not prove that the service's own handler has
        // run, so the pending events are handled before the setting is read.
        TestEventLoop::pumpEvents();
        EXPECT_EQ(hubs(), c.after);
    }
    finish(s);
}

TEST_F(SkyReachServiceSettingsTest, PathBecomesATransportOnlyFromTheRightPayload)
{
    auto s = makeService();
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    EventRecorder available({EVENT_SKYREACH_CONNECTION_AVAILABLE});
    LogCapture log;
    // Another payload class on the id is logged and ignored.
    StringPayload wrong;
    wrong.string = "not a path";
    ASSERT_TRUE(queuePayload(EVENT_SKYREACH_CONNECTION_AVAILABLE, wrong));
    ASSERT_TRUE(available.waitFor(EVENT_SKYREACH_CONNECTION_AVAILABLE));
    TestEventLoop::pumpEvents();
    EXPECT_EQ(found.size(), 0u);
    EXPECT_GE(log.lines().size(), 1u);

    // The right payload posted as a plain event (as any local user may) names a
    // socket number, which is never taken.
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        SkyReachRendezvousConnectionAvailablePayload named;
        named.socket = fd;
        available.clear();
        ASSERT_TRUE(queuePayload(EVENT_SKYREACH_CONNECTION_AVAILABLE, named));
        ASSERT_TRUE(available.waitFor(EVENT_SKYREACH_CONNECTION_AVAILABLE));
        TestEventLoop::pumpEvents();
        EXPECT_EQ(found.size(), 0u);
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the named socket is left alone";
        ::close(fd);
    }

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        app.presetString("/General/SSLCAFile", tls ? "/some/ca.pem" : "");
        // A socket that is never used for sending: the transport only takes it over.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        SkyReachRendezvousConnectionAvailablePayload path;
        path.socket = fd;
        auto* peer = reinterpret_cast<sockaddr_in*>(&path.peerAddress);
        peer->sin_family = AF_INET;
        peer->sin_port = htons(40404);
        inet_pton(AF_INET, "127.0.0.9", &peer->sin_addr);
        path.peerId = bytesFromHex<16>(kPeerIdHex);
        path.peerName = "peer-name";
        path.serverMode = 1;
        found.clear();
        ASSERT_TRUE(SkyReachLookupService::queueConnectionAvailable(path));
        ASSERT_TRUE(found.waitFor(EVENT_SERVER_FOUND));
        LookupStateChangePayload announced;
        ASSERT_TRUE(found.payload(0, announced));
        std::unique_ptr<Transport> transport(announced.transport);
        auto* skyReach = dynamic_cast<SkyReachTransport*>(transport.get());
        ASSERT_NE(skyReach, nullptr);
        EXPECT_EQ(announced.serviceText, "peer-name");
        EXPECT_EQ(skyReach->getHost(), "127.0.0.9");
        EXPECT_EQ(skyReach->getPort(), 40404);
        EXPECT_EQ(skyReach->usesTLS(), tls);
        EXPECT_EQ(skyReach->getServerMode(), 1);
        EXPECT_EQ(skyReach->getTransportId(), bytesFromHex<16>(kPeerIdHex));
    }
    finish(s);
}

// A path whose event reaches no handler (no service bound, or stopped meanwhile)
// does not keep its socket open.
TEST(SkyReachPathEvent, SocketOfAnUnhandledPathIsClosed)
{
    TestEventLoop::ensureInitialized();
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    SkyReachRendezvousConnectionAvailablePayload path;
    // One end travels in the path and the other stays here as a detector, since a stream socket
    // reports when its partner has been closed.
    path.socket = ends[0];
    ASSERT_TRUE(SkyReachLookupService::queueConnectionAvailable(path));
    TestEventLoop::pumpEvents();
    char byte = 0;
    // A result of 0 means end of stream, so the other end is closed. MSG_DONTWAIT makes a socket
    // left open show up as -1 instead of hanging the test.
    EXPECT_EQ(::recv(ends[1], &byte, 1, MSG_DONTWAIT), 0) << "the path's socket is still open";
    ::close(ends[1]);
}

// ---------------------------------------------------------------- against the rendezvous

class SkyReachServiceRendezvousTest : public SkyReachNamespaceTest {
protected:
    void SetUp() override
    {
        SkyReachNamespaceTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(server.start({"server", "--bind", "127.0.0.1"}));
        const auto ready = server.waitFor("ready");
        ASSERT_TRUE(ready);
        app.presetString("/Transport/SkyReachHostname", "127.0.0.1");
        app.presetString("/Transport/SkyReachPort", std::to_string(ready->number("port")));
        ASSERT_TRUE(peer.start({"peer", "--server", "127.0.0.1:" + std::to_string(ready->number("port")), "--bind",
                                kPeerIp, "--id", kPeerIdHex, "--pin", kPeerPinHex}));
        ASSERT_TRUE(peer.waitFor("registered"));
    }

    void TearDown() override
    {
        if (service) {
            service->unbindEvents();
            service.reset();
        }
        peer.stop();
        server.stop();
        SkyReachNamespaceTest::TearDown();
    }

    // Constructing the service also starts its refresh thread. The tests therefore set the manual
    // list and create their recorders and log captures before calling this, so that the first pass
    // is not missed.
    void startService(SkyReachLookupService::ConnectedQuery query = {})
    {
        service = std::make_unique<SkyReachLookupService>(&app, std::move(query), quickOptions());
    }

    TestApplication app;
    RendezvousScript server;
    RendezvousScript peer;
    std::unique_ptr<SkyReachLookupService> service;
};

TEST_F(SkyReachServiceRendezvousTest, BrokeredPathIsAnnouncedAsAFoundServer)
{
    app.presetString("/Settings/ManualHubs", "somehost:7575," + peerAddress());
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    startService();
    EXPECT_EQ(service->getServerHost(), "127.0.0.1");
    ASSERT_TRUE(found.waitFor(EVENT_SERVER_FOUND, 1, 20s));
    service->stop();
    EXPECT_EQ(service->activeRequests(), 0);

    LookupStateChangePayload announced;
    ASSERT_TRUE(found.payload(0, announced));
    std::unique_ptr<Transport> transport(announced.transport);
    EXPECT_EQ(announced.service, service.get());
    auto* skyReach = dynamic_cast<SkyReachTransport*>(transport.get());
    ASSERT_NE(skyReach, nullptr);
    // The name comes from the peer's punch ("server"); a path made by the peer's reply to
    // this side's punch carries the copy of this side's own name instead.
    if (skyReach->getServerMode() == 0)
        EXPECT_EQ(announced.serviceText, "client");
    else
        EXPECT_TRUE(announced.serviceText == "server" || announced.serviceText == "client") << announced.serviceText;
    EXPECT_EQ(skyReach->getTransportId(), bytesFromHex<16>(kPeerIdHex));
    EXPECT_EQ(skyReach->getHost(), kPeerIp);
    EXPECT_FALSE(skyReach->usesTLS()) << "no CA file set";
    const auto done = peer.waitFor("done");
    ASSERT_TRUE(done);
    EXPECT_EQ(skyReach->getPort(), done->number("port"));
    EXPECT_EQ(skyReach->getServerMode() + done->number("server_mode"), 1);

    // The register carried the service's own id and pin.
    const auto reg = server.waitFor("register", 5s, [&](const ScriptEvent& e) { return e.get("id") != kPeerIdHex; });
    ASSERT_TRUE(reg);
    const SkyReachId own = service->getOwnId();
    const SkyReachPin pin = service->getOwnPin();
    EXPECT_EQ(reg->get("id"), hexOf(own));
    EXPECT_EQ(reg->get("pin"), hexOf(pin));
    EXPECT_EQ(reg->get("src").rfind(std::string(kClientIp) + ":", 0), 0u);
}

TEST_F(SkyReachServiceRendezvousTest, WrongPinRemovesTheAddress)
{
    const std::string wrong = peerAddress("0a0b0c0d");
    app.presetString("/Settings/ManualHubs", "a:1," + wrong + ",b:2");
    LogCapture log;
    EventRecorder removed({EVENT_REMOVE_SKYREACH_ADDRESS});
    startService();
    ASSERT_TRUE(removed.waitFor(EVENT_REMOVE_SKYREACH_ADDRESS, 1, 20s));
    TestEventLoop::pumpEvents();
    StringPayload p;
    ASSERT_TRUE(removed.payload(0, p));
    EXPECT_EQ(p.string, wrong);
    EXPECT_EQ(app.readString("/Settings/ManualHubs", ""), "a:1,b:2");
    const std::string id = idText(bytesFromHex<16>(kPeerIdHex));
    EXPECT_GE(log.countContaining(id + " is no longer a valid SkyReach address, removing..."), 1u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.Find(wrong), wxNOT_FOUND) << "no line shows the address with its pin";
}

TEST_F(SkyReachServiceRendezvousTest, ConnectedServerAndUndecodableEntriesStartNoAttempt)
{
    const std::string badId = std::string(22, 'z') + "-2";
    const std::string badPin = idText(bytesFromHex<16>("ffeeddccbbaa99887766554433221100")) + "-0OIl";
    app.presetString("/Settings/ManualHubs", badId + ",host.example:7575," + badPin + "," + peerAddress());
    std::atomic<int> asked{0};
    LogCapture log;
    startService([&](const std::array<std::uint8_t, 16>& id) {
        // Only the entries whose id decodes get this far.
        if (id == bytesFromHex<16>(kPeerIdHex))
            ++asked;
        return id == bytesFromHex<16>(kPeerIdHex);
    });
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return asked >= 3; }, 10s)) << "three passes";
    ASSERT_TRUE(
        TestEventLoop::pumpUntil([&] { return log.countContaining("SkyReach failed to decode '0OIl'") >= 2; }, 10s));
    EXPECT_GE(log.countContaining("SkyReach failed to decode '" + std::string(22, 'z') + "'"), 2u);
    service->stop();
    EXPECT_EQ(service->activeRequests(), 0);
    // Only the entry with the undecodable pin reached the rendezvous stage, and it
    // stopped before an attempt: the client never registered.
    for (const ScriptEvent& offer : server.seen("offer"))
        EXPECT_NE(offer.get("src").rfind(std::string(kClientIp) + ":", 0), 0u) << "the client registered";
}

TEST_F(SkyReachServiceRendezvousTest, StopEndsRequestsStillWaiting)
{
    // A peer id nobody registered: each attempt waits for an answer that never comes.
    app.presetString("/Settings/ManualHubs", idText(bytesFromHex<16>("99999999999999999999999999999999")) + "-" +
                                                 pinText(bytesFromHex<4>(kPeerPinHex)));
    startService();
    ASSERT_TRUE(server.waitFor("connect", 20s));
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return service->activeRequests() > 0; }, 5s));
    service->stop();
    EXPECT_EQ(service->activeRequests(), 0) << "stop waits for every request thread";
    service->stop(); // again: nothing
    service->start();
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return service->activeRequests() > 0; }, 10s)) << "restartable";
}

} // namespace
