// The multicast DNS browser at component level, always inside private network
// namespaces: the browser's namespace is joined to a "server" namespace by a
// veth pair, where a responder (our own socket, or a real responder program)
// answers. Nothing here multicasts from the machine's own namespace.
#include "lookup/LiteLookupService.h"
#include "base/ByteWriter.h"
#include "base/LocalizedStrings.h"
#include "connection/Transport.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/LookupStateChangePayload.h"
#include "events/LookupStateControlEvent.h"
#include "lookup/MdnsPacket.h"
#include "support/NetNamespaceTest.h"
#include "support/Subprocess.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"

#include <arpa/inet.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Both ends lie in one /24, so they reach each other over the veth pair without any route. The
// server address is also the default A record of an AnswerSpec, which is why the tests compare the
// announced host with it.
constexpr const char* kServerAddress = "10.231.0.1";
constexpr const char* kBrowserAddress = "10.231.0.2";

// Shortens the passes to 100 ms and leaves the other options at their defaults, so a search that
// is limited by its number of idle passes ends quickly.
LiteLookupService::Options fastOptions()
{
    LiteLookupService::Options o;
    o.passLength = 100ms;
    return o;
}

// One announcement, with its transport owned here. The unique_ptr makes the struct movable but not
// copyable, so a transport keeps one owner while the vector grows.
struct Found {
    wxString host;
    int port = 0;
    bool tls = false;
    wxString text;
    LookupService* service = nullptr;
    std::unique_ptr<Transport> transport;
};

// Takes over the transports of every recorded announcement (the test is
// their receiver).
std::vector<Found> takeFound(const EventRecorder& rec)
{
    // Call this once for a recorder: the entries stay recorded, so a second call would meet the
    // same raw pointers and give each transport two owners.
    std::vector<Found> out;
    for (std::size_t i = 0; i < rec.size(); ++i) {
        LookupStateChangePayload p;
        // The order of the checks matters: a payload is asked for only after the event is known to
        // be a server announcement, and the pointer is looked at only after the payload was read.
        if (rec.at(i).GetId() != EVENT_SERVER_FOUND || !rec.payload(i, p) || !p.transport)
            continue;
        Found f;
        f.host = p.transport->getHost();
        f.port = p.transport->getPort();
        f.tls = p.transport->usesTLS();
        f.text = p.serviceText;
        f.service = p.service;
        f.transport.reset(p.transport);
        out.push_back(std::move(f));
    }
    return out;
}

// Writes a dotted name in DNS wire form: each label after its length byte, then a zero byte.
// "hub1._bcusb._tcp.local" becomes 4 hub1, 6 _bcusb, 4 _tcp, 5 local, 0, which is 24 bytes. Only
// dots split, so spaces stay inside a label. Labels must stay below 64 bytes, as the two top bits
// of a length byte mark a compression pointer.
Bytes encodeName(const std::string& dotted)
{
    ByteWriter w;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        w.u8(static_cast<std::uint8_t>(dot - start)).bytes(dotted.data() + start, dot - start);
        // After the last label dot equals the size, so start passes the end and the loop stops. A
        // trailing dot ends it too, without an empty label that would close the name early.
        start = dot + 1;
    }
    w.u8(0);
    return w.take();
}

// What an answer should contain. Port 0 leaves out the SRV record and an empty optional the TXT
// record, so a test can send an incomplete answer. The instance needs a dot, since the type is
// taken from what follows the first one.
struct AnswerSpec {
    AnswerSpec(std::string name, std::uint16_t srvPort, std::optional<std::string> txtString)
        : instance(std::move(name)), port(srvPort), txt(std::move(txtString))
    {
    }
    std::string instance; // full instance name, e.g. "hub._bcusb._tcp.local"
    std::uint16_t port = 7575;
    std::optional<std::string> txt;
    std::string address = kServerAddress;
    std::string address6; // an AAAA record too, when given
};

// An answer datagram: PTR, then SRV, TXT (when given) and A.
Bytes answer(const AnswerSpec& a)
{
    // PTR and A are always written, hence the 2. With a port and a TXT string but no IPv6 address
    // the sum is 4. It has to agree with the record() calls below, or a reader of the datagram
    // would miscount.
    std::uint16_t records =
        static_cast<std::uint16_t>(2 + (a.port ? 1 : 0) + (a.txt ? 1 : 0) + (a.address6.empty() ? 0 : 1));
    ByteWriter w;
    // Header fields in order: ID 0, flags for an authoritative response, no questions, one answer
    // (the PTR), no authority records, and the rest as additional records, 3 of them when the sum
    // is 4.
    w.u16be(0).u16be(0x8400).u16be(0).u16be(1).u16be(0).u16be(static_cast<std::uint16_t>(records - 1));
    // "hub1._bcusb._tcp.local" gives "_bcusb._tcp.local", the owner name of the PTR record, whose
    // data is the full instance name.
    std::string type = a.instance.substr(a.instance.find('.') + 1);
    Bytes owner = encodeName(type);
    Bytes instance = encodeName(a.instance);
    // Appends one record: owner name, type, class IN, a lifetime of 120 seconds, data length and
    // data. Names are written out in full each time, without compression pointers.
    auto record = [&w](const Bytes& name, std::uint16_t t, const Bytes& data) {
        w.bytes(name.data(), name.size()).u16be(t).u16be(1).u32be(120).u16be(static_cast<std::uint16_t>(data.size()));
        w.bytes(data.data(), data.size());
    };
    record(owner, MdnsPacket::kTypePTR, instance);
    if (a.port) {
        // SRV data is priority, weight, port and target name. The address records below are owned
        // by the instance name, not by this target.
        ByteWriter srv;
        Bytes target = encodeName("testhub.local");
        srv.u16be(0).u16be(0).u16be(a.port).bytes(target.data(), target.size());
        record(instance, MdnsPacket::kTypeSRV, srv.data());
    }
    if (a.txt) {
        // TXT data is a string after its length byte, so "serial1" takes 8 bytes. One byte for the
        // length allows at most 255 characters.
        Bytes txt = {static_cast<std::uint8_t>(a.txt->size())};
        txt.insert(txt.end(), a.txt->begin(), a.txt->end());
        record(instance, MdnsPacket::kTypeTXT, txt);
    }
    Bytes ip(4);
    ::inet_pton(AF_INET, a.address.c_str(), ip.data());
    record(instance, MdnsPacket::kTypeA, ip);
    // The AAAA record comes after the A record and does not replace it, so a browser that receives
    // both has to choose.
    if (!a.address6.empty()) {
        Bytes ip6(16);
        ::inet_pton(AF_INET6, a.address6.c_str(), ip6.data());
        record(instance, MdnsPacket::kTypeAAAA, ip6);
    }
    return w.take();
}

// A multicast DNS responder of our own on port 5353 in the server namespace,
// to see the questions exactly and answer what a test needs.
class FakeResponder {
public:
    // The namespace is entered only while the constructor runs. A socket stays in the namespace it
    // was created in, so the other methods can be called from the browser's namespace and still
    // use the server's end of the link.
    explicit FakeResponder(const NetNamespace& ns)
    {
        NetNamespace::Enter inside(ns);
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Has to be set before bind() to have an effect on it.
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        in_addr local{};
        ::inet_pton(AF_INET, kServerAddress, &local);
        // Membership is taken on the interface that holds the server address, and group datagrams
        // are sent from that same interface, so both directions use the veth pair. The link must
        // therefore exist before a responder is built.
        ip_mreq m{};
        ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        m.imr_interface = local;
        ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
        // The address stays zero, meaning any local address, so the socket takes datagrams sent to
        // the group as well as those sent to the server directly.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5353);
        // A namespace that could not be entered or a socket that could not be created shows up
        // here too, as bind() fails on descriptor -1. Tests check ok() before they go on.
        ok_ = inside.ok() && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~FakeResponder() { ::close(fd_); }
    bool ok() const { return ok_; }

    // The next datagram that arrives, with its sender; false after the time-out.
    bool receive(Bytes& out, sockaddr_in& from, std::chrono::milliseconds timeout = 5s)
    {
        // Waiting in poll() bounds the call by the time-out; recvfrom() alone would block until
        // something arrives. On a time-out neither out nor from is touched.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return false;
        out.assign(9000, 0);
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return false;
        // The buffer was sized for up to 9000 bytes; cutting it to the received length lets a test
        // compare the whole datagram with an expected one.
        out.resize(static_cast<std::size_t>(n));
        return true;
    }
    void sendTo(const sockaddr_in& to, const Bytes& b)
    {
        ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    void multicast(const Bytes& b)
    {
        sockaddr_in g{};
        g.sin_family = AF_INET;
        g.sin_port = htons(5353);
        ::inet_pton(AF_INET, "224.0.0.251", &g.sin_addr);
        sendTo(g, b);
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// The browser's thread of the test stays inside the browser's namespace
// (and so do the search threads it starts) for the whole test.
class BrowserNamespaceTest : public NetNamespaceTest {
protected:
    void SetUp() override
    {
        NetNamespaceTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be looked at here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The flag is static and so shared by every browser in the process. It is cleared before
        // and after each test, so that one test's search status does not leak into the next.
        LiteLookupService::showSearchingStatus = false;
    }
    void TearDown() override
    {
        LiteLookupService::showSearchingStatus = false;
        NetNamespaceTest::TearDown();
    }

    // As a fixture member it outlives the test body, and with it the browsers there that were
    // given its address.
    TestApplication app;
};

// Two namespaces joined by a veth pair.
class LinkedNamespaceTest : public BrowserNamespaceTest {
protected:
    void SetUp() override
    {
        BrowserNamespaceTest::SetUp();
        // Without the namespaces there is nothing to link, so a skip has to end this SetUp as
        // well.
        if (IsSkipped())
            return;
        ASSERT_TRUE(serverNs.ok());
        ASSERT_TRUE(NetNamespace::link(serverNs, "mdsrv0", std::string(kServerAddress) + "/24", ns(), "mdcli0",
                                       std::string(kBrowserAddress) + "/24"));
        // A search listens for a few idle passes only; a busy machine can hold
        // the test's answer back longer than that. Every test here stops its
        // browser itself, so the search may listen far longer.
        app.writeLong("/General/BonjourLookupTimeout", 200, true);
    }

    // Lives as long as the fixture, hence longer than the responders that tests create inside it.
    NetNamespace serverNs;
};

// With auto-find on, the search starts in the constructor. Settings, responders and recorders that
// the search depends on must be in place before this is called.
std::unique_ptr<LiteLookupService> plainBrowser(Application& app, LiteLookupService::Options options = fastOptions())
{
    return std::make_unique<LiteLookupService>(&app, "Bonjour", "Bonjour", "_bcusb._tcp", options);
}

// Once unbound, the browser no longer hears control events; stop() then joins the search. Tests
// that check announcements pump events afterwards, so that what the search had queued is recorded
// before they count.
void stopAndUnbind(LiteLookupService& s)
{
    s.unbindEvents();
    s.stop();
}

} // namespace

// ---- Talking to a responder of our own ----

using MdnsBrowseTest = LinkedNamespaceTest;

TEST_F(MdnsBrowseTest, AsksForAUnicastAnswerFromAPortOfItsOwn)
{
    FakeResponder responder(serverNs);
    ASSERT_TRUE(responder.ok());
    app.writeBool("/General/AutoFind", true);
    EventRecorder rec({EVENT_SERVER_FOUND});
    auto browser = plainBrowser(app);

    Bytes question;
    sockaddr_in from{};
    ASSERT_TRUE(responder.receive(question, from));
    // 0x8001 is class IN with the top bit set, which in multicast DNS asks for a unicast answer.
    // The whole datagram is compared, so any other difference in the question fails too.
    Bytes expected;
    ASSERT_TRUE(MdnsPacket::buildQuery("_bcusb._tcp", 0x8001, expected));
    EXPECT_EQ(question, expected);
    EXPECT_NE(ntohs(from.sin_port), 5353);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, kBrowserAddress);

    // Sent back to the port the question came from. The browser asked from a port other than 5353,
    // so an answer to the group would miss it.
    responder.sendTo(from, answer(AnswerSpec{"hub1._bcusb._tcp.local", 7575, std::string("serial1")}));
    ASSERT_TRUE(rec.waitFor(EVENT_SERVER_FOUND));
    stopAndUnbind(*browser);
    TestEventLoop::pumpEvents();

    auto found = takeFound(rec);
    // Counted after the browser has stopped and the queue is drained, so a second announcement of
    // the same answer would show up here.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].host, kServerAddress);
    EXPECT_EQ(found[0].port, 7575);
    EXPECT_FALSE(found[0].tls);
    EXPECT_EQ(found[0].text, "serial1");
    EXPECT_EQ(found[0].service, browser.get());
    EXPECT_TRUE(found[0].transport->isClosed()); // not yet connected
}

TEST_F(MdnsBrowseTest, MulticastResponseAsksFromTheMdnsPortWithClassIN)
{
    FakeResponder responder(serverNs);
    ASSERT_TRUE(responder.ok());
    app.writeBool("/General/AutoFind", true);
    app.writeBool("/General/AutoFindMulticastResponse", true);
    EventRecorder rec({EVENT_SERVER_FOUND});
    auto browser =
        std::make_unique<LiteLookupService>(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_bcusb._tcp", fastOptions());

    Bytes question;
    sockaddr_in from{};
    ASSERT_TRUE(responder.receive(question, from));
    // Class 1 is plain IN without the unicast bit, so responders answer to the group. That
    // requires the browser to listen on port 5353, which the sender port below confirms.
    Bytes expected;
    ASSERT_TRUE(MdnsPacket::buildQuery("_ssl_bcusb._tcp", 1, expected));
    EXPECT_EQ(question, expected);
    EXPECT_EQ(ntohs(from.sin_port), 5353);

    // An answer to the group reaches the browser's socket on port 5353.
    responder.multicast(answer(AnswerSpec{"Lab SSL._ssl_bcusb._tcp.local", 7574, std::string("S-1")}));
    ASSERT_TRUE(rec.waitFor(EVENT_SERVER_FOUND));
    stopAndUnbind(*browser);
    TestEventLoop::pumpEvents();
    auto found = takeFound(rec);
    // The count is left open here; the checks below look at the first announcement.
    ASSERT_GE(found.size(), 1u);
    EXPECT_EQ(found[0].host, kServerAddress);
    EXPECT_EQ(found[0].port, 7574);
    EXPECT_TRUE(found[0].tls);
    EXPECT_EQ(found[0].text, "S-1");
}

TEST_F(MdnsBrowseTest, OnlyAnswersNamingAServerOfTheTypeAreAnnounced)
{
    FakeResponder responder(serverNs);
    ASSERT_TRUE(responder.ok());
    app.writeBool("/General/AutoFind", true);
    EventRecorder rec({EVENT_SERVER_FOUND});
    auto browser = plainBrowser(app);
    Bytes question;
    sockaddr_in from{};
    ASSERT_TRUE(responder.receive(question, from));

    responder.sendTo(from, answer(AnswerSpec{"printer._ipp._tcp.local", 631, std::string("x")})); // another type
    responder.sendTo(from, answer(AnswerSpec{"nosrv._bcusb._tcp.local", 0, std::string("y")}));   // no port
    // Read as a name, 0xC0C0 is a compression pointer to offset 192, far beyond these 40 bytes, so
    // a parser has to refuse it without reading past the end.
    Bytes garbage(40, 0xC0);
    responder.sendTo(from, garbage);
    // Datagrams on one socket are read in order, so the last one found is
    // announced only after the others were looked at.
    responder.sendTo(from, answer(AnswerSpec{"My SSL hub._bcusb._tcp.local", 7575, std::nullopt}));
    ASSERT_TRUE(rec.waitFor(EVENT_SERVER_FOUND));
    stopAndUnbind(*browser);
    TestEventLoop::pumpEvents();
    auto found = takeFound(rec);
    ASSERT_EQ(found.size(), 1u);
    // The type is the plain one, yet TLS is expected because the instance name contains "SSL". The
    // missing TXT record is expected to give an empty text and not to prevent the announcement.
    EXPECT_TRUE(found[0].tls);
    EXPECT_EQ(found[0].text, "");
    EXPECT_EQ(found[0].port, 7575);
}

TEST_F(MdnsBrowseTest, PreferIPv6TakesTheAAAAAddress)
{
    FakeResponder responder(serverNs);
    ASSERT_TRUE(responder.ok());
    app.writeBool("/General/AutoFind", true);
    LiteLookupService::Options options = fastOptions();
    options.preferIPv6 = true;
    EventRecorder rec({EVENT_SERVER_FOUND});
    auto browser = plainBrowser(app, options);
    Bytes question;
    sockaddr_in from{};
    ASSERT_TRUE(responder.receive(question, from));
    AnswerSpec both{"hub6._bcusb._tcp.local", 7575, std::string("six")};
    // The default IPv4 address stays in the answer and comes first, so a browser that simply took
    // the first address would fail the check on the host.
    both.address6 = "fd00::1:2";
    responder.sendTo(from, answer(both));
    ASSERT_TRUE(rec.waitFor(EVENT_SERVER_FOUND));
    stopAndUnbind(*browser);
    TestEventLoop::pumpEvents();
    auto found = takeFound(rec);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].host, "fd00::1:2");
}

TEST_F(MdnsBrowseTest, StatusTextsFrameASearchThatHadSockets)
{
    // Off, so that construction does not start a search and the status request can be handled
    // before start().
    app.writeBool("/General/AutoFind", false);
    app.writeLong("/General/BonjourLookupTimeout", 0, true); // one pass
    EventRecorder rec({EVENT_STATUS_MESSAGE});
    auto browser = plainBrowser(app);
    EXPECT_EQ(browser->getIdleLimit(), 0);
    // The flag is set by the browser's handler, not by queueing, so the events have to be pumped
    // before it can be checked.
    queueEvent(EVENT_SHOW_SEARCHING_STATUS);
    TestEventLoop::pumpEvents();
    ASSERT_TRUE(LiteLookupService::showSearchingStatus);
    browser->start();
    // Two messages are expected: the waiting text when the search begins and an empty one that
    // clears it at the end. The flag is down again by then.
    ASSERT_TRUE(rec.waitFor(EVENT_STATUS_MESSAGE, 2));
    EXPECT_EQ(rec.at(0).GetString(), getLocalizedString("PLEASE_WAIT_SEARCHING_HUBS"));
    EXPECT_EQ(rec.at(1).GetString(), "");
    EXPECT_FALSE(LiteLookupService::showSearchingStatus);
    stopAndUnbind(*browser);
}

// ---- A real multicast DNS responder program ----

struct ResponderCase {
    // Names the test case, so it may hold only letters, digits and underscores, as GoogleTest
    // requires.
    const char* what;
    const char* serviceType;
    const char* instance;
    int port;
    bool multicastResponse;
    bool expectTLS;
};

class MdnsRealResponderTest : public LinkedNamespaceTest, public ::testing::WithParamInterface<ResponderCase> {};

TEST_P(MdnsRealResponderTest, FindsTheAnnouncedServer)
{
    const ResponderCase& c = GetParam();
    // Tried first, so that a machine without the module fails with a clear message and not with a
    // responder that never becomes ready.
    ASSERT_EQ(Subprocess::run({"/usr/bin/python3", "-c", "import zeroconf"}).exitCode, 0)
        << "python3-zeroconf is needed (scripts/packages.txt)";
    // mkdtemp() writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/bcmdns.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string ready = std::string(dir) + "/ready";
    Subprocess responder;
    ASSERT_TRUE(responder.start(
        serverNs.inside({"/usr/bin/python3", std::string(BC_SOURCE_DIR) + "/tests/support/mdns_responder.py",
                         "--address", kServerAddress, "--type", c.serviceType, "--instance", c.instance, "--port",
                         std::to_string(c.port), "--txt", "SN-0042", "--ready", ready})));
    // Also ends when the program has exited, which saves the full 30 seconds after a failed start.
    // The next check tells the two outcomes apart and shows the program's error output.
    ASSERT_TRUE(TestEventLoop::pumpUntil([&] { return std::filesystem::exists(ready) || !responder.running(); }, 30s));
    ASSERT_TRUE(std::filesystem::exists(ready)) << responder.wait(1s).err;

    app.writeBool("/General/AutoFind", true);
    app.writeBool("/General/AutoFindMulticastResponse", c.multicastResponse);
    EventRecorder rec({EVENT_SERVER_FOUND});
    wxString name = std::string(c.serviceType) == "_bcusb._tcp" ? "Bonjour" : "Bonjour SSL";
    // Real responders delay shared answers to multicast questions by up to
    // half a second, so this search keeps the full one-second passes.
    LiteLookupService browser(&app, name, name, c.serviceType, LiteLookupService::Options());
    // Kept in a variable and asserted only after the browser, the responder and the directory have
    // been dealt with. An ASSERT here would return at once and skip that, and the responder's
    // error output would not be available for the message.
    bool seen = rec.waitFor(EVENT_SERVER_FOUND, 1, 20s);
    stopAndUnbind(browser);
    TestEventLoop::pumpEvents();
    auto found = takeFound(rec);

    responder.signal(SIGTERM);
    ProcessResult r = responder.wait(10s);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(seen) << r.err;
    ASSERT_GE(found.size(), 1u);
    // A responder may be announced more than once, so every announcement has to carry the same
    // data.
    for (const auto& f : found) {
        EXPECT_EQ(f.host, kServerAddress);
        EXPECT_EQ(f.port, c.port);
        EXPECT_EQ(f.tls, c.expectTLS);
        EXPECT_EQ(f.text, "SN-0042");
        EXPECT_EQ(f.service, &browser);
    }
}

// The expected TLS value follows capital "SSL" in the instance name, not the service type: "Office
// SSL hub" of the plain type expects it, while "secure hub" of the SSL type does not.
INSTANTIATE_TEST_SUITE_P(
    Responder, MdnsRealResponderTest,
    ::testing::Values(ResponderCase{"plain_type_SSL_instance_unicast", "_bcusb._tcp", "Office SSL hub", 7575, false,
                                    true},
                      ResponderCase{"plain_type_multicast", "_bcusb._tcp", "Office hub", 7575, true, false},
                      ResponderCase{"tls_type_without_capitals", "_ssl_bcusb._tcp", "secure hub", 7574, false, false}),
    [](const ::testing::TestParamInfo<ResponderCase>& info) { return std::string(info.param.what); });

// ---- Life cycle, in a namespace with nothing but loopback ----

using MdnsLifecycleTest = BrowserNamespaceTest;

TEST_F(MdnsLifecycleTest, StartsAtConstructionWhenAutoFindIsOn)
{
    LogCapture log;
    app.writeBool("/General/AutoFind", true);
    auto browser = plainBrowser(app);
    // Running describes the service, not the search thread: with nothing but loopback the search
    // ends at once, yet the service counts as running until stop().
    EXPECT_TRUE(browser->isRunning());
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining("Auto-find (Bonjour) on"), 1u);
    browser->start(); // already running: nothing
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining("Auto-find (Bonjour) on"), 1u);
    browser->stop();
    // A second stop() has to be harmless; the count below shows that it logs nothing more.
    browser->stop();
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining("Auto-find (Bonjour) stopped"), 1u);
    EXPECT_FALSE(browser->isRunning());
    browser->unbindEvents();
}

// Without the setting the option decides, and once the setting exists it wins: the last browser
// has the default on but stays stopped. The second one keeps running, as changing the setting does
// not stop it.
TEST_F(MdnsLifecycleTest, AutoFindDefaultDecidesWithoutTheSetting)
{
    LiteLookupService::Options off = fastOptions();
    off.autoFindDefault = false;
    auto stoppedBrowser = plainBrowser(app, off);
    EXPECT_FALSE(stoppedBrowser->isRunning());
    auto runningBrowser = plainBrowser(app);
    EXPECT_TRUE(runningBrowser->isRunning());
    app.writeBool("/General/AutoFind", false);
    auto offBySetting = plainBrowser(app);
    EXPECT_FALSE(offBySetting->isRunning());
    for (auto* b : {stoppedBrowser.get(), runningBrowser.get(), offBySetting.get()})
        stopAndUnbind(*b);
}

// The limit is reduced to one byte: 260 - 256 = 4 and -1 + 256 = 255. Without the setting it is 4.
// Auto-find is off, so these temporary browsers start no search.
TEST_F(MdnsLifecycleTest, IdleLimitIsKeptModulo256)
{
    app.writeBool("/General/AutoFind", false);
    EXPECT_EQ(plainBrowser(app)->getIdleLimit(), 4);
    app.writeLong("/General/BonjourLookupTimeout", 260, true);
    EXPECT_EQ(plainBrowser(app)->getIdleLimit(), 4);
    app.writeLong("/General/BonjourLookupTimeout", -1, true);
    EXPECT_EQ(plainBrowser(app)->getIdleLimit(), 255);
}

TEST_F(MdnsLifecycleTest, OnlyLoopbackOpensNoSocketAndPostsNoClosingStatus)
{
    app.writeBool("/General/AutoFind", false);
    EventRecorder rec({EVENT_STATUS_MESSAGE});
    auto browser = plainBrowser(app);
    LiteLookupService::showSearchingStatus = true;
    browser->start();
    ASSERT_TRUE(rec.waitFor(EVENT_STATUS_MESSAGE));
    browser->stop(); // joins the search, which ended at once
    TestEventLoop::pumpEvents();
    // The one message is the opening text. With no socket opened there is no closing message, and
    // the flag stays set.
    EXPECT_EQ(rec.count(EVENT_STATUS_MESSAGE), 1u);
    EXPECT_TRUE(LiteLookupService::showSearchingStatus);
    browser->unbindEvents();
}

TEST_F(MdnsLifecycleTest, RefreshSearchesAgainOnlyWhileRunningAndAutoFindIsOn)
{
    app.writeBool("/General/AutoFind", false);
    app.writeLong("/General/BonjourLookupTimeout", 0, true);
    EventRecorder rec({EVENT_STATUS_MESSAGE});
    auto browser = plainBrowser(app);
    // With only loopback the flag is not cleared and each search posts exactly one message, so the
    // number of messages counts the searches.
    LiteLookupService::showSearchingStatus = true;

    // Stopped: a refresh never turns it on, whatever the setting.
    app.writeBool("/General/AutoFind", true);
    browser->refresh();
    EXPECT_FALSE(browser->isRunning());

    browser->start();
    ASSERT_TRUE(rec.waitFor(EVENT_STATUS_MESSAGE, 1));
    browser->refresh(); // a new search after the old one is joined
    ASSERT_TRUE(rec.waitFor(EVENT_STATUS_MESSAGE, 2));

    app.writeBool("/General/AutoFind", false);
    browser->refresh(); // auto-find off: nothing
    browser->stop();
    TestEventLoop::pumpEvents();
    // One search from start() and one from the first refresh while running. The refresh of the
    // stopped browser and the one with auto-find off added none.
    EXPECT_EQ(rec.count(EVENT_STATUS_MESSAGE), 2u);
    browser->unbindEvents();
}

TEST_F(MdnsLifecycleTest, StateControlByExactNameAndPassedOn)
{
    app.writeBool("/General/AutoFind", false);
    // Bound before the services, so it runs after them: it sees only what
    // they pass on.
    EventRecorder early({EVENT_LOOKUP_STATE_CONTROL});
    auto plain = plainBrowser(app);
    auto tls =
        std::make_unique<LiteLookupService>(&app, "Bonjour SSL", "Bonjour SSL", "_ssl_bcusb._tcp", fastOptions());
    // Queues the request and handles it before returning, so the state can be checked right after
    // each call.
    auto control = [](const wxString& n, int state) {
        queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent(n, state));
        TestEventLoop::pumpEvents();
    };
    auto lateTls = std::make_unique<LiteLookupService>(&app, "Late", "Late", "_ssl_bcusb._tcp", fastOptions());
    lateTls->unbindEvents();

    control("bonjour", LookupStateControlEvent::STATE_START); // another letter case: nobody
    EXPECT_FALSE(plain->isRunning());
    control("Bonjour", LookupStateControlEvent::STATE_START);
    EXPECT_TRUE(plain->isRunning());
    EXPECT_FALSE(tls->isRunning());
    // An empty name addresses every bound service. The plain one is already running and simply
    // stays so.
    control("", LookupStateControlEvent::STATE_START);
    EXPECT_TRUE(tls->isRunning());
    EXPECT_FALSE(lateTls->isRunning()); // unbound: hears nothing
    control("", 7);                     // unknown state: nothing
    EXPECT_TRUE(plain->isRunning());
    control("Bonjour SSL", LookupStateControlEvent::STATE_STOP);
    EXPECT_FALSE(tls->isRunning());
    EXPECT_TRUE(plain->isRunning());
    // Five requests so far, including the one nobody matched and the one with an unknown state:
    // services pass a request on whether or not they acted on it. Checked before the sixth is sent
    // below.
    EXPECT_EQ(early.count(EVENT_LOOKUP_STATE_CONTROL), 5u);

    plain->unbindEvents();
    tls->unbindEvents();
    // Both services are unbound now, so even a request to everyone leaves the plain one running
    // and it has to be stopped directly.
    control("", LookupStateControlEvent::STATE_STOP);
    EXPECT_TRUE(plain->isRunning());
    plain->stop();
}

TEST_F(MdnsLifecycleTest, ShowSearchingStatusIsNotPassedOn)
{
    app.writeBool("/General/AutoFind", false);
    EventRecorder early({EVENT_SHOW_SEARCHING_STATUS});
    auto browser = plainBrowser(app);
    queueEvent(EVENT_SHOW_SEARCHING_STATUS);
    TestEventLoop::pumpEvents();
    EXPECT_TRUE(LiteLookupService::showSearchingStatus);
    // Unlike a state control request, this event ends at the browser that handles it; the
    // recorder, which runs later, sees nothing.
    EXPECT_EQ(early.count(EVENT_SHOW_SEARCHING_STATUS), 0u);
    browser->unbindEvents();
}

// No stop() is called, so ending the search is left to the destructor.
TEST_F(MdnsLifecycleTest, DeletingARunningBrowserEndsItsSearch)
{
    app.writeBool("/General/AutoFind", true);
    auto browser = plainBrowser(app);
    ASSERT_TRUE(browser->isRunning());
    browser->unbindEvents();
    browser.reset(); // joins instead of leaving a thread behind
}
