// The reverse listeners at component level, each test in a private network
// namespace (so the real ports 7573 and 7572 are free): servers that connect
// in are relayed from the fake server, plainly or through a real TLS server
// (stunnel) with certificates made by openssl; set-up failures, start and
// stop rules, the switch by state-control events, and stops that come while
// a TLS set-up waits for its peer or for a key password.

#include "connection/KeyPasswordCache.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/TCPTransport.h"
#include "connection/TlsClientSession.h"
#include "events/EventBus.h"
#include "events/EventIds.h"
#include "events/GetPasswordPayload.h"
#include "events/LookupStateChangePayload.h"
#include "events/LookupStateControlEvent.h"
#include "events/PasswordRequest.h"
#include "lookup/ReverseLookupService.h"
#include "lookup/SSLReverseLookupService.h"
#include "support/FakeServer.h"
#include "support/FakeTransportOwner.h"
#include "support/NetNamespaceTest.h"
#include "support/StunnelServer.h"
#include "support/TcpRelay.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"
#include "support/TestPki.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mbedtls/x509.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

MessagePtr loginMessage()
{
    MessagePtr m = allocateMessage(MSG_LOGIN, 132);
    const char id[] = "reverse tester";
    std::copy(id, id + sizeof id - 1, m->payload().begin());
    m->payload()[128] = 6;
    return m;
}

// A service that unbinds its handlers before it goes.
template <class Service> struct Held {
    // The service is built in place from the arguments and does not move afterwards, so a test can
    // compare &reverse.service with the pointer in an announcement.
    template <class... Args> explicit Held(Args&&... args) : service(std::forward<Args>(args)...) {}
    // Unbinding comes first so that no state-control event can start the service again once it is
    // stopped. As a destructor this also runs when an ASSERT leaves the test early, and after a
    // test that has already stopped the service, where a second stop does nothing.
    ~Held()
    {
        service.unbindEvents();
        service.stop();
    }
    Service* operator->() { return &service; }
    Service service;
};

// The contents of one EVENT_SERVER_FOUND, with the transport now owned. If the payload cannot be
// read, transport stays empty, so the tests assert on it before using it.
struct Found {
    std::unique_ptr<Transport> transport;
    LookupService* service = nullptr;
    wxString text;
};

// Takes over the transport of the index-th recorded announcement.
Found takeFound(const EventRecorder& rec, std::size_t index)
{
    Found f;
    LookupStateChangePayload p;
    if (!rec.payload(index, p))
        return f;
    // The payload carries a plain pointer, and from here the Found deletes it. Take each index
    // only once, since two owners of one transport would delete it twice.
    f.transport.reset(p.transport);
    f.service = p.service;
    f.text = p.serviceText;
    return f;
}

// Whether a listener could bind the port right now (nothing listens on
// it; connections that ended there may linger).
bool portIsFree(std::uint16_t port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int zero = 0;
    const int one = 1;
    // With IPV6_V6ONLY off the wildcard bind covers IPv4 as well, so a listener of either family
    // on this port makes it fail.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    // Lets the bind succeed over old connections in TIME_WAIT. On Linux it still fails while
    // another socket listens on the port, which is what the tests want to know.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
    ::close(fd);
    return ok;
}

class ReverseListenerTest : public NetNamespaceTest {
protected:
    void SetUp() override
    {
        NetNamespaceTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        KeyPasswordCache::tcpTransportCache().clear();
        server_ = std::make_unique<FakeServer>();
        ASSERT_TRUE(server_->start()) << server_->lastError();
    }

    void TearDown() override
    {
        for (auto& r : relays_)
            r->stop();
        tunnel_.reset();
        server_.reset();
        NetNamespaceTest::TearDown();
    }

    // Options with a short pass of 50 ms. With preferIPv6 false the tests expect a listener
    // without dual stack, with true a dual-stack one. The remaining options keep their defaults,
    // tlsReadTimeout among them.
    static ReverseListenerService::Options fast(bool preferIPv6 = false)
    {
        ReverseListenerService::Options o;
        o.passLength = 50ms;
        o.preferIPv6 = preferIPv6;
        return o;
    }

    // Runs the event loop until at least n captured lines contain the text. Lines logged before
    // the call count too, and the match is on a substring: "ReverseLookupService stopped" is also
    // found in "SSLReverseLookupService stopped". It returns as soon as n is reached, so a test
    // that allows no more than n has to check the count itself.
    bool waitForLog(const wxString& text, std::size_t n = 1, std::chrono::milliseconds wait = 10s)
    {
        return TestEventLoop::pumpUntil([&] { return log_.countContaining(text) >= n; }, wait);
    }

    // A server connecting in: the relay joins the service (the fake
    // server, or stunnel in front of it) to the listener.
    bool connectIn(std::uint16_t servicePort, const std::string& listener, std::uint16_t port,
                   const std::string& from = std::string())
    {
        // The relay is kept in the fixture because the test uses the connection after this call
        // returns. One that fails to start stays in the list as well, and TearDown stops it like
        // the others.
        relays_.push_back(std::make_unique<TcpRelay>());
        if (!relays_.back()->start("127.0.0.1", servicePort, listener, port, from)) {
            ADD_FAILURE() << relays_.back()->lastError();
            return false;
        }
        return true;
    }

    // Starts stunnel with the given certificate and returns its port, to be passed to connectIn as
    // the service port. The bytes then run from listener to relay to stunnel to fake server. There
    // is one tunnel per test, as a second call replaces the first. A failed start is recorded as a
    // test failure but does not end the test here.
    std::uint16_t tlsInFront(const std::string& cert, const std::string& key, const std::string& clientCa = "")
    {
        StunnelServer::Options o;
        o.cert = cert;
        o.key = key;
        o.clientCaFile = clientCa;
        o.connectPort = server_->port();
        tunnel_ = std::make_unique<StunnelServer>(o);
        if (!tunnel_->start())
            ADD_FAILURE() << tunnel_->lastError();
        return tunnel_->port();
    }

    // Logs in over an announced transport and reads the hello back.
    void exchange(Transport& t, std::size_t index)
    {
        FakeTransportOwner owner(7);
        t.setConnection(&owner);
        ASSERT_TRUE(t.sendMsg(*loginMessage(), false));
        ASSERT_TRUE(server_->waitFor(kFakeLogin, 10s, index)) << "the fake server saw no login";
        MessagePtr hello = t.readMsg();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->type(), MSG_SERVER_HELLO);
        t.close();
        t.freeSSL();
        t.setConnection(nullptr);
    }

    // The order of the tests matters: shared() is reached only when both tools are present, so no
    // certificates are asked for on a machine that lacks openssl.
    static bool tlsTools() { return StunnelServer::available() && TestPki::available() && TestPki::shared().ok(); }
    static const TestPki& pki() { return TestPki::shared(); }

    TestApplication app_;
    LogCapture log_;
    std::unique_ptr<FakeServer> server_;
    std::unique_ptr<StunnelServer> tunnel_;
    std::vector<std::unique_ptr<TcpRelay>> relays_;
};

// ---------------------------------------------------------------- plain

TEST_F(ReverseListenerTest, PlainServerConnectingInIsAnnouncedWithItsAcceptedSocket)
{
    // The recorder is made before the listener starts, so an announcement cannot slip past it.
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    Held<ReverseLookupService> reverse(&app_, fast());
    EXPECT_EQ(reverse->getName(), "Reverse");
    EXPECT_EQ(reverse->getDescription(), "Reverse Lookup");
    EXPECT_FALSE(reverse->isRunning());
    reverse->start();
    EXPECT_TRUE(reverse->isRunning());
    // IPv4 comes first from the resolver: no dual stack.
    ASSERT_TRUE(waitForLog("ReverseLookupService listening on port 7573 "));
    // The dual-stack line also contains this text, since it continues with "(IPv6 dual-stack)"
    // after the space. The next check is the one that tells the two forms apart.
    EXPECT_EQ(log_.countContaining("ReverseLookupService listening on port 7573 ", wxLOG_Message), 1u);
    EXPECT_EQ(log_.countContaining("dual-stack"), 0u);

    ASSERT_TRUE(connectIn(server_->port(), "127.0.0.1", 7573));
    ASSERT_TRUE(found.waitFor(EVENT_SERVER_FOUND));
    Found f = takeFound(found, 0);
    ASSERT_TRUE(f.transport);
    EXPECT_EQ(f.service, &reverse.service);
    EXPECT_EQ(f.text, "127.0.0.1");
    EXPECT_EQ(f.transport->getName(), "TCPTransport");
    EXPECT_EQ(f.transport->getHost(), "127.0.0.1");
    // The port belongs to the connecting end and the test does not know it beforehand, so it only
    // checks that one was filled in.
    EXPECT_GT(f.transport->getPort(), 0);
    EXPECT_FALSE(f.transport->usesTLS());
    EXPECT_FALSE(f.transport->isClosed()) << "the connection starts at once";
    exchange(*f.transport, 0);

    reverse->stop();
    EXPECT_FALSE(reverse->isRunning());
    ASSERT_TRUE(waitForLog("ReverseLookupService stopped"));
    EXPECT_TRUE(portIsFree(7573)) << "the listening socket is closed";
}

TEST_F(ReverseListenerTest, DualStackListenerNamesIPv4ClientsPlainlyAndIPv6InUpperCase)
{
    ASSERT_EQ(ns().run({"ip", "addr", "add", "fd00::ab/128", "dev", "lo", "nodad"}).exitCode, 0);
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    Held<ReverseLookupService> reverse(&app_, fast(true));
    reverse->start();
    ASSERT_TRUE(waitForLog("ReverseLookupService listening on port 7573 (IPv6 dual-stack)"));

    struct Case {
        const char* listener;
        const char* from;
        const char* announced;
    };
    const Case cases[] = {
        {"127.0.0.1", "", "127.0.0.1"},
        {"::1", "", "::1"},
        {"::1", "fd00::ab", "FD00::AB"},
    };
    std::size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        ASSERT_TRUE(connectIn(server_->port(), c.listener, 7573, c.from));
        ASSERT_TRUE(found.waitFor(EVENT_SERVER_FOUND, ++n));
        Found f = takeFound(found, n - 1);
        ASSERT_TRUE(f.transport);
        EXPECT_EQ(f.text, c.announced);
        EXPECT_EQ(f.transport->getHost(), c.announced);
    }
}

TEST_F(ReverseListenerTest, ListenerPortComesFromItsSettingAtEachStart)
{
    app_.presetLong("/General/ReverseLookupPort", 17573);
    Held<ReverseLookupService> reverse(&app_, fast());
    reverse->start();
    ASSERT_TRUE(waitForLog("ReverseLookupService listening on port 17573 "));
    // The same service object is started again after this, which shows that the port is read at
    // each start and not once at construction: first 17573, then 17574.
    reverse->stop();
    app_.presetLong("/General/ReverseLookupPort", 17574);
    reverse->start();
    ASSERT_TRUE(waitForLog("ReverseLookupService listening on port 17574 "));
}

// ---------------------------------------------------------------- start, stop, failures

TEST_F(ReverseListenerTest, SetUpFailuresEndTheListenerButItStillCountsAsRunning)
{
    struct Case {
        const char* name;
        bool tls;
        const char* resolverText;
        const char* failedText;
    };
    const Case cases[] = {
        {"plain", false, "' trying to getaddrinfo for reverse socket server",
         "Failed to initialize the ReverseLookupService due to an error"},
        {"TLS", true, "' trying to getaddrinfo for SSL reverse socket server",
         "Failed to initialize the SSLReverseLookupService due to an error"},
    };
    // With port 0 the listener's getaddrinfo ends in EAI_NONAME, as the log line expected below
    // shows. That makes the set-up fail without another socket having to hold a port.
    app_.presetLong("/General/ReverseLookupPort", 0);
    app_.presetLong("/General/SSLReverseLookupPort", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are per case, so the lines of the previous case have to go first.
        log_.clear();
        std::unique_ptr<ReverseListenerService> service;
        if (c.tls)
            service = std::make_unique<SSLReverseLookupService>(&app_, fast());
        else
            service = std::make_unique<ReverseLookupService>(&app_, fast());
        service->start();
        ASSERT_TRUE(waitForLog(c.failedText));
        EXPECT_EQ(log_.countContaining(c.failedText, wxLOG_Error), 1u);
        // The full line is "Error '", the system's text for EAI_NONAME, then the rest from the
        // table. This detail is logged as a message, while the summary checked above is logged as
        // an error.
        EXPECT_EQ(log_.countContaining(wxString("Error '") + gai_strerror(EAI_NONAME) + c.resolverText, wxLOG_Message),
                  1u);
        // Ended, but running until stopped: a start does nothing (a second
        // listener would have failed again by the time stop has joined it).
        EXPECT_TRUE(service->isRunning());
        service->start();
        service->stop(); // joins the ended thread at once
        EXPECT_FALSE(service->isRunning());
        // wxWidgets queues log lines from other threads for the main thread. Pumping here lets a
        // late second failure arrive before it is counted.
        TestEventLoop::pumpEvents();
        EXPECT_EQ(log_.countContaining(c.failedText), 1u);
        service->stop(); // and a second stop does nothing
        service->unbindEvents();
    }
    // After the stop, a start runs a fresh listener.
    app_.presetLong("/General/ReverseLookupPort", 7573);
    Held<ReverseLookupService> reverse(&app_, fast());
    reverse->start();
    EXPECT_TRUE(waitForLog("ReverseLookupService listening on port 7573 "));
}

TEST_F(ReverseListenerTest, PortTakenOnEveryCandidateFailsTheSetUp)
{
    // A dual-stack socket holds the port for IPv4 and IPv6 at once, so the listener finds no
    // candidate address that it can bind.
    const int taken = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int zero = 0;
    setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(7572);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&in6), sizeof in6), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    Held<SSLReverseLookupService> sslReverse(&app_, fast());
    sslReverse->start();
    ASSERT_TRUE(waitForLog("Failed to initialize the SSLReverseLookupService due to an error"));
    EXPECT_EQ(log_.countContaining("listening on port"), 0u);
    // No look-up error was logged, so the set-up got past getaddrinfo and failed at the port
    // itself.
    EXPECT_EQ(log_.countContaining("getaddrinfo"), 0u);
    ::close(taken);
}

TEST_F(ReverseListenerTest, StartTwiceRunsOneListener)
{
    Held<ReverseLookupService> reverse(&app_, fast());
    reverse->start();
    reverse->start();
    ASSERT_TRUE(waitForLog("ReverseLookupService listening on port 7573 "));
    // Stopping before the counts are read gives a wrongly started second listener time to leave
    // its own lines in the log.
    reverse->stop();
    ASSERT_TRUE(waitForLog("ReverseLookupService stopped"));
    // A second listener would have failed to bind the same port.
    EXPECT_EQ(log_.countContaining("listening on port"), 1u);
    EXPECT_EQ(log_.countContaining("Failed to initialize"), 0u);
    EXPECT_EQ(log_.countContaining("stopped"), 1u);
}

// Both services are bound to the same event, and the name in the event picks the one that acts.
TEST_F(ReverseListenerTest, StateControlEventsSwitchTheListenersByName)
{
    Held<ReverseLookupService> reverse(&app_, fast());
    Held<SSLReverseLookupService> sslReverse(&app_, fast());
    EXPECT_EQ(sslReverse->getName(), "SSLReverse");
    EXPECT_EQ(sslReverse->getDescription(), "SSL Reverse Lookup");
    queuePayload(EVENT_LOOKUP_STATE_CONTROL,
                 LookupStateControlEvent("SSLReverse", LookupStateControlEvent::STATE_START));
    ASSERT_TRUE(waitForLog("SSLReverseLookupService listening on port 7572 "));
    // "SSLReverse" contains "Reverse", yet the plain listener stays off: the name has to match as
    // a whole.
    EXPECT_FALSE(reverse->isRunning());
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent("Reverse", LookupStateControlEvent::STATE_START));
    ASSERT_TRUE(waitForLog("ReverseLookupService listening on port 7573 "));
    // Refresh does nothing to a listener.
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent("", LookupStateControlEvent::STATE_REFRESH));
    queuePayload(EVENT_LOOKUP_STATE_CONTROL, LookupStateControlEvent("", LookupStateControlEvent::STATE_STOP));
    // A single stop event has to end both. The text is part of the TLS service's line too, so a
    // count of 2 means one line from each.
    ASSERT_TRUE(waitForLog("ReverseLookupService stopped", 2));
    EXPECT_FALSE(reverse->isRunning());
    EXPECT_FALSE(sslReverse->isRunning());
    // One line from each start; the refresh event has not made either of them listen again.
    EXPECT_EQ(log_.countContaining("listening on port"), 2u);
    EXPECT_TRUE(portIsFree(7572) && portIsFree(7573));
}

// ---------------------------------------------------------------- TLS

TEST_F(ReverseListenerTest, TlsServerConnectingInIsAnnouncedWithItsTlsTransport)
{
    if (!tlsTools())
        GTEST_SKIP() << "needs stunnel and openssl";
    app_.presetString("/General/SSLCAFile", pki().caFile);
    // Only the TCP direction is reversed. The listener accepts the connection but still plays the
    // TLS client, and stunnel behind the relay plays the TLS server.
    const std::uint16_t tlsPort = tlsInFront(pki().serverCert, pki().serverKey);
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    Held<SSLReverseLookupService> sslReverse(&app_, fast());
    sslReverse->start();
    ASSERT_TRUE(waitForLog("SSLReverseLookupService listening on port 7572 "));
    ASSERT_TRUE(connectIn(tlsPort, "127.0.0.1", 7572));
    ASSERT_TRUE(found.waitFor(EVENT_SERVER_FOUND));
    Found f = takeFound(found, 0);
    ASSERT_TRUE(f.transport);
    EXPECT_EQ(f.text, "127.0.0.1");
    EXPECT_TRUE(f.transport->usesTLS());
    EXPECT_FALSE(f.transport->isClosed());
    // The peer's certificate is known only once the handshake has got that far, so its name shows
    // that the TLS set-up ran before the announcement.
    EXPECT_NE(f.transport->getPeerCertificateInfo().find("CN=server"), wxString::npos) << "handshake done";
    exchange(*f.transport, 0);
    EXPECT_EQ(log_.countContaining("Reverse SSL Error"), 0u);
}

TEST_F(ReverseListenerTest, TlsServerThatDoesNotVerifyIsLoggedAndStillAnnounced)
{
    if (!tlsTools())
        GTEST_SKIP() << "needs stunnel and openssl";
    app_.presetString("/General/SSLCAFile", pki().caFile);
    // The expired certificate is paired with the same key as the good one, so stunnel can serve it
    // and it is the verification that fails.
    const std::uint16_t tlsPort = tlsInFront(pki().expiredServerCert, pki().serverKey);
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    Held<SSLReverseLookupService> sslReverse(&app_, fast());
    sslReverse->start();
    ASSERT_TRUE(waitForLog("SSLReverseLookupService listening on port 7572 "));
    ASSERT_TRUE(connectIn(tlsPort, "127.0.0.1", 7572));
    ASSERT_TRUE(found.waitFor(EVENT_SERVER_FOUND));
    Found f = takeFound(found, 0);
    ASSERT_TRUE(f.transport);
    // mbedTLS defines MBEDTLS_ERR_X509_CERT_VERIFY_FAILED as -0x2700, hence the number in the
    // text. The port is the peer's and differs from run to run, so it is taken from the transport.
    const wxString expected =
        wxString::Format("Reverse SSL Error -0x2700 during SSL handshake when connecting to "
                         "127.0.0.1:%d, %s",
                         f.transport->getPort(), TlsClientSession::errorText(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED));
    EXPECT_TRUE(waitForLog(expected));
    // The connection's first read fails.
    FakeTransportOwner owner(3);
    // The owner is declared after f and is therefore destroyed before it, which is why the
    // connection is set back to null at the end.
    f.transport->setConnection(&owner);
    EXPECT_EQ(f.transport->readMsg(), nullptr);
    // The handshake's error stays with the transport, so whoever takes the announced connection
    // can still learn why the read failed.
    EXPECT_EQ(f.transport->getLastSSLError(), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    f.transport->setConnection(nullptr);
}

TEST_F(ReverseListenerTest, StopWhileATlsSetUpWaitsForAKeyPasswordEnds)
{
    if (!tlsTools())
        GTEST_SKIP() << "needs stunnel and openssl";
    app_.presetString("/General/SSLCAFile", pki().caFile);
    // The key in this file is encrypted, so the set-up has to ask for its password through
    // EVENT_GET_PASSWORD. Giving stunnel a client CA below makes it the kind of server that checks
    // client certificates.
    app_.presetString("/General/SSLClientCert", pki().encryptedClientFile);
    const std::uint16_t tlsPort = tlsInFront(pki().serverCert, pki().serverKey, pki().caFile);
    EventRecorder requests({EVENT_GET_PASSWORD}, false);
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    Held<SSLReverseLookupService> sslReverse(&app_, fast());
    sslReverse->start();
    ASSERT_TRUE(waitForLog("SSLReverseLookupService listening on port 7572 "));
    ASSERT_TRUE(connectIn(tlsPort, "127.0.0.1", 7572));
    // The listener's thread now waits for the main thread's answer, and the
    // main thread stops the listener instead of answering.
    ASSERT_TRUE(requests.waitFor(EVENT_GET_PASSWORD));
    // The answer could only come from this thread, and stop() joins the listener's thread. Unless
    // stop() also ends the wait for the password, the two threads would wait for each other for
    // ever.
    sslReverse->stop();
    EXPECT_FALSE(sslReverse->isRunning());
    ASSERT_TRUE(waitForLog("SSLReverseLookupService stopped"));
    // Still one request, so the stopped wait did not lead to the password being asked for again.
    EXPECT_EQ(requests.size(), 1u);
    EXPECT_EQ(found.size(), 0u) << "a server met while stopping is not announced";
    // The recorded payload outlives the wait it belongs to. Answering it now checks that a late
    // answer copes with a request whose waiter has gone.
    GetPasswordPayload late;
    ASSERT_TRUE(requests.payload(0, late));
    PasswordRequest::answer(late, TestPki::kKeyPassword); // nobody waits for it any more
}

TEST_F(ReverseListenerTest, StopWhileATlsHandshakeWaitsForASilentPeerEnds)
{
    if (!tlsTools())
        GTEST_SKIP() << "needs stunnel and openssl";
    app_.presetString("/General/SSLCAFile", pki().caFile);
    // A client certificate makes the set-up log a line just before the
    // handshake starts.
    app_.presetString("/General/SSLClientCert", pki().clientFile);
    ReverseListenerService::Options options = fast();
    // With a read timeout of an hour the handshake cannot end by itself within the test, so it is
    // the stop that has to break it off.
    options.tlsReadTimeout = 3600s;
    EventRecorder found({EVENT_SERVER_FOUND}, false);
    Held<SSLReverseLookupService> sslReverse(&app_, options);
    sslReverse->start();
    ASSERT_TRUE(waitForLog("SSLReverseLookupService listening on port 7572 "));
    std::string error;
    // A bare socket that connects and then sends nothing, so the listener's handshake waits for a
    // reply that does not come.
    const int silent = TcpRelay::connectTo("127.0.0.1", 7572, "", error);
    ASSERT_GE(silent, 0) << error;
    ASSERT_TRUE(waitForLog("Using ClientSSLCert at " + pki().clientFile));
    // The log line comes just before the handshake, so the stop may arrive shortly before the wait
    // begins or during it. The listener has to end in both cases.
    sslReverse->stop();
    ASSERT_TRUE(waitForLog("SSLReverseLookupService stopped"));
    EXPECT_EQ(found.size(), 0u);
    ::close(silent);
}

} // namespace
