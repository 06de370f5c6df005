// The TLS client of the TCP transport against a real TLS server (stunnel in
// front of the fake USB server), with certificates made by openssl: good
// chain, wrong CA, expired certificate, required client certificate, a
// password-protected client key, the set-up failures and their texts, and
// closes and concurrent reads and writes over one TLS session. Each test
// runs in a private network namespace.

#include "connection/KeyPasswordCache.h"
#include "connection/MessageTypes.h"
#include "connection/ProtocolMessage.h"
#include "connection/TCPTransport.h"
#include "connection/TcpConnector.h"
#include "connection/TlsClientSession.h"
#include "events/EventIds.h"
#include "events/GetPasswordPayload.h"
#include "events/PasswordRequest.h"
#include "support/FakeServer.h"
#include "support/FakeTransportOwner.h"
#include "support/LoopbackListener.h"
#include "support/NetNamespaceTest.h"
#include "support/StunnelServer.h"
#include "support/TcpRelay.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"
#include "support/TestPki.h"

#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

MessagePtr loginMessage()
{
    MessagePtr m = allocateMessage(MSG_LOGIN, 132);
    const char id[] = "tls tester";
    std::copy(id, id + sizeof id - 1, m->payload().begin());
    m->payload()[128] = 6;
    return m;
}

// Expected messages take the library's wording from the client's own helper, so the tests below
// fix the text around it without depending on how the installed mbedTLS phrases an error.
wxString libraryText(int code)
{
    return TlsClientSession::errorText(code);
}

class TlsClientTest : public NetNamespaceTest {
protected:
    void SetUp() override
    {
        if (!NetNamespace::available() || !StunnelServer::available() || !TestPki::available())
            GTEST_SKIP() << "needs root, ip, stunnel and openssl";
        ASSERT_TRUE(pki().ok()) << pki().error;
        NetNamespaceTest::SetUp();
        if (HasFatalFailure())
            return;
        KeyPasswordCache::tcpTransportCache().clear();
        app_.presetString("/General/SSLCAFile", pki().caFile);
    }

    void TearDown() override
    {
        tunnel_.reset();
        server_.reset();
        NetNamespaceTest::TearDown();
    }

    static const TestPki& pki() { return TestPki::shared(); }

    // The fake server behind stunnel with this certificate; the TLS port.
    std::uint16_t tlsServer(const std::string& cert, const std::string& key, const std::string& clientCa = "",
                            const FakeServer::Options& options = FakeServer::Options())
    {
        // A test may call this more than once, as the loop over refused certificates does. The old
        // tunnel must be gone before the server behind it is replaced.
        tunnel_.reset();
        server_ = std::make_unique<FakeServer>(options);
        // ASSERT macros need a void function, so a failed start is only recorded here and the test
        // continues with whatever port is returned.
        if (!server_->start())
            ADD_FAILURE() << server_->lastError();
        StunnelServer::Options o;
        o.cert = cert;
        o.key = key;
        // An empty name leaves the server content without a client certificate; with a CA file
        // here, clients that present none are turned away.
        o.clientCaFile = clientCa;
        o.connectPort = server_->port();
        tunnel_ = std::make_unique<StunnelServer>(o);
        if (!tunnel_->start())
            ADD_FAILURE() << tunnel_->lastError();
        return tunnel_->port();
    }

    // Prepares an outgoing transport without connecting it: -1 stands for "no socket yet" and the
    // last argument turns TLS on. It keeps using app_ and owner_, which as fixture members outlive
    // the pointers held in the test bodies.
    std::unique_ptr<TCPTransport> client(std::uint16_t port, const wxString& host = "127.0.0.1")
    {
        auto t = std::make_unique<TCPTransport>(-1, &app_, host, port, true);
        t->setConnection(&owner_);
        return t;
    }

    // Logs in over the transport and reads the hello back.
    void exchange(TCPTransport& t, std::size_t session)
    {
        ASSERT_TRUE(t.sendMsg(*loginMessage(), false));
        auto login = server_->waitFor(kFakeLogin, 10s, session);
        ASSERT_TRUE(login) << "the fake server saw no login";
        auto parsed = FakeLogin::parse(login->message.payload);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->clientId, "tls tester");
        Transport::ReadStatus status;
        MessagePtr hello = t.readMsg(&status);
        ASSERT_TRUE(hello) << static_cast<int>(status);
        EXPECT_EQ(hello->type(), MSG_SERVER_HELLO);
    }

    // Runs connect on a worker thread (a key password may be asked for,
    // which the main thread answers), pumping events meanwhile.
    wxString connectOnWorker(TCPTransport& t, const std::vector<wxString>& answers, std::size_t* asked = nullptr)
    {
        // Made before the worker starts, so that the first request cannot slip by unrecorded.
        EventRecorder requests({EVENT_GET_PASSWORD}, false);
        // connect() blocks while it waits for a password and the answer comes from this thread's
        // event loop. Called directly here, it would wait for an answer that nobody could give.
        auto result = std::async(std::launch::async, [&t] { return t.connect(); });
        std::size_t answered = 0;
        // Each round pumps events until a new request or the end of connect(), then answers what
        // has arrived in order. With answers {"wrong", right}, request 0 gets "wrong", request 1
        // the right one, connect() returns and asked is 2. Requests beyond the list get an empty
        // string.
        while (result.wait_for(0s) != std::future_status::ready) {
            TestEventLoop::pumpUntil(
                [&] { return requests.size() > answered || result.wait_for(0s) == std::future_status::ready; });
            for (; answered < requests.size(); ++answered) {
                GetPasswordPayload request;
                EXPECT_TRUE(requests.payload(answered, request));
                PasswordRequest::answer(request, answered < answers.size() ? answers[answered] : wxString());
            }
        }
        if (asked)
            *asked = requests.size();
        return result.get();
    }

    TestApplication app_;
    FakeTransportOwner owner_{1};
    std::unique_ptr<FakeServer> server_;
    std::unique_ptr<StunnelServer> tunnel_;
};

// ---------------------------------------------------------------- the good chain

TEST_F(TlsClientTest, GoodChainConnectsExchangesFramesAndDescribesTheServer)
{
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey);
    auto t = client(port);
    EXPECT_TRUE(t->usesTLS());
    EXPECT_EQ(t->getPeerCertificateInfo(), "") << "nothing before the handshake";
    ASSERT_EQ(t->connect(), "");
    // The socket lives in the TLS state.
    EXPECT_TRUE(t->isClosed());
    // The address is available although the transport itself holds no socket.
    EXPECT_EQ(getAddressText(*t), "127.0.0.1");
    exchange(*t, 0);

    const wxString info = t->getPeerCertificateInfo();
    EXPECT_NE(info.find("subject name"), wxString::npos) << info;
    // Both ends of the chain are looked for: the server's own name and the name of the CA that
    // signed it.
    EXPECT_NE(info.find("CN=server"), wxString::npos) << info;
    EXPECT_NE(info.find("CN=Test CA"), wxString::npos) << info;
    EXPECT_EQ(info.find_first_of("\t\r\n"), wxString::npos) << "one line";
    EXPECT_EQ(t->getLastSSLError(), 0);

    // The first close reports 0; a repeated one gives -1, as CloseWakesABlockedReader checks.
    EXPECT_EQ(t->close(), 0);
    EXPECT_TRUE(server_->waitForSessionEnd(1, 10s)) << "the close reached the server";
    // Releasing the TLS state also drops the certificate text, so the query is back to its answer
    // from before the handshake.
    t->freeSSL();
    EXPECT_EQ(t->getPeerCertificateInfo(), "");
}

TEST_F(TlsClientTest, HostNameIsNotComparedWithTheCertificate)
{
    // The certificate names "server"; the client reaches it as localhost
    // and as its address, with or without brackets.
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey);
    // Both hosts reach the same server, so the second login has to be looked up under index 1.
    std::size_t session = 0;
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto t = client(port, host);
        ASSERT_EQ(t->connect(), "");
        exchange(*t, session++);
        t->close();
        t->freeSSL();
    }
}

// ---------------------------------------------------------------- refused servers

TEST_F(TlsClientTest, ServersWhoseCertificateDoesNotVerifyAreRefused)
{
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
    };
    // The expired certificate is paired with the ordinary server key, so its date is what sets it
    // apart; the foreign one needs its own key.
    const Case cases[] = {
        {"signed by another CA", pki().foreignServerCert, pki().foreignServerKey},
        {"expired", pki().expiredServerCert, pki().serverKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = tlsServer(c.cert, c.key);
        auto t = client(port);
        // The hexadecimal number is the library code with its sign written in front:
        // MBEDTLS_ERR_X509_CERT_VERIFY_FAILED is -0x2700, and the same code supplies the wording
        // at the end.
        EXPECT_EQ(t->connect(),
                  wxString::Format("Error -0x2700 during SSL handshake when connecting to 127.0.0.1:%d, %s", port,
                                   libraryText(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)));
        // The handshake failed on the client's side, so no login was sent through the tunnel.
        EXPECT_EQ(server_->count(kFakeLogin), 0u);
        // The failed set-up is left for the release and fails any read.
        FakeTransportOwner owner(2);
        t->setConnection(&owner);
        EXPECT_EQ(t->readMsg(), nullptr);
        // The failed read must not overwrite the code of the handshake failure, which stays the
        // reason on record.
        EXPECT_EQ(t->getLastSSLError(), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
        t->close();
        t->freeSSL();
    }
}

TEST_F(TlsClientTest, RequiredClientCertificateIsPresentedOnlyWhenConfigured)
{
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey, pki().caFile);
    {
        // None configured: the server ends the handshake (with an alert, or
        // by resetting the connection, as its timing has it).
        auto t = client(port);
        const wxString text = t->connect();
        // The error code varies with how the server ends the handshake, so only the fixed parts of
        // the text are compared.
        EXPECT_TRUE(text.StartsWith("Error -0x")) << text;
        EXPECT_TRUE(text.Contains(wxString::Format(" during SSL handshake when connecting to 127.0.0.1:%d, ", port)))
            << text;
        t->freeSSL();
    }
    {
        LogCapture log;
        // This one file holds both certificate and key. A file with the certificate alone fails,
        // as SetUpFailureTexts shows.
        app_.presetString("/General/SSLClientCert", pki().clientFile);
        auto t = client(port);
        ASSERT_EQ(t->connect(), "");
        // Index 0 although this is the second attempt: stunnel refused the first before it became
        // a session at the fake server.
        exchange(*t, 0);
        EXPECT_EQ(log.countContaining("Using ClientSSLCert at " + pki().clientFile, wxLOG_Message), 1u);
        t->close();
        t->freeSSL();
    }
}

// ---------------------------------------------------------------- set-up failures

TEST_F(TlsClientTest, EmptyCaFileFailsBeforeAnyTraffic)
{
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok);
    app_.presetString("/General/SSLCAFile", "");
    auto t = client(listener.port);
    EXPECT_EQ(t->connect(), wxString::Format("You must specify the SSLCAFile in the settings when connecting to "
                                             "127.0.0.1:%d. In the client right click USB Servers->Advanced "
                                             "Settings->Certificate Authority File",
                                             listener.port));
    EXPECT_FALSE(listener.pending(50ms)) << "no connection was made";
}

TEST_F(TlsClientTest, SetUpFailureTexts)
{
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok);
    const std::string missing = pki().dir + "/missing.pem";
    const wxString at = wxString::Format("127.0.0.1:%d", listener.port);
    const wxString fileError = libraryText(MBEDTLS_ERR_PK_FILE_IO_ERROR);
    struct Case {
        const char* name;
        std::string clientCert;
        std::string caFile;
        wxString expected;
    };
    const Case cases[] = {
        {"CA file that does not load", "", missing,
         "Error -0x3e00 loading CA certificate when connecting to " + at + ", " + fileError +
             ". Double-check the setting USB Servers->Advanced Settings->Certificate Authority File"},
        {"client certificate that does not load", missing, pki().caFile,
         "Error -0x3e00 loading client certificate when connecting to " + at + ", " + fileError},
        // The client certificate comes first, so it is reported even with no CA file.
        {"client certificate before the CA file", missing, "",
         "Error -0x3e00 loading client certificate when connecting to " + at + ", " + fileError},
        {"certificate without its key", pki().clientCert, pki().caFile,
         "Error -0x3d00 loading client certificate privatekey (" + pki().clientCert + ") connecting to " + at + ", " +
             libraryText(MBEDTLS_ERR_PK_KEY_INVALID_FORMAT)},
        {"only another server's entry", "otherhost:7574|" + pki().clientFile, pki().caFile,
         "Invalid SSLClientCert path otherhost:7574|" + pki().clientFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app_.presetString("/General/SSLClientCert", c.clientCert);
        app_.presetString("/General/SSLCAFile", c.caFile);
        auto t = client(listener.port);
        EXPECT_EQ(t->connect(), c.expected);
        EXPECT_FALSE(listener.pending(0ms));
        t->freeSSL();
    }
}

TEST_F(TlsClientTest, UnreachableAndUnknownServersFailTheNetConnect)
{
    // A listener whose accept queue is full answers no handshake.
    LoopbackListener full;
    ASSERT_TRUE(full.ok);
    ASSERT_EQ(::listen(full.fd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(full.port);
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(c, reinterpret_cast<sockaddr*>(&in), sizeof in);
        fillers.push_back(c);
    }
    auto t = client(full.port);
    t->setConnectTimeout(300ms);
    EXPECT_EQ(t->connect(), wxString::Format("Error -0x0044 calling ssl net connect to 127.0.0.1:%d, %s", full.port,
                                             libraryText(MBEDTLS_ERR_NET_CONNECT_FAILED)));
    for (int c : fillers)
        ::close(c);

    auto unknown = client(7574, "no-such-host.invalid");
    EXPECT_EQ(unknown->connect(), wxString::Format("Error -0x0052 calling ssl net connect to "
                                                   "no-such-host.invalid:7574, %s",
                                                   libraryText(MBEDTLS_ERR_NET_UNKNOWN_HOST)));
}

TEST_F(TlsClientTest, NetConnectStopsAfterTheFirstConnectInProgress)
{
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok);
    mbedtls_net_context context;
    mbedtls_net_init(&context);
    const std::string port = std::to_string(listener.port);
    ASSERT_EQ(TcpConnector::netConnectWithTimeout(&context, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP, 1000), 0);
    EXPECT_GE(context.fd, 0);
    EXPECT_TRUE(listener.pending(1000ms));
    mbedtls_net_free(&context);

    // Given up while waiting: the socket is closed and forgotten.
    LoopbackListener full;
    ASSERT_EQ(::listen(full.fd, 0), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(full.port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(filler, reinterpret_cast<sockaddr*>(&in), sizeof in);
    const std::string fullPort = std::to_string(full.port);
    std::atomic<bool> givenUp{true};
    EXPECT_EQ(TcpConnector::netConnectWithTimeout(&context, "127.0.0.1", fullPort.c_str(), MBEDTLS_NET_PROTO_TCP, 0,
                                                  [&] { return givenUp.load(); }),
              MBEDTLS_ERR_NET_CONNECT_FAILED);
    EXPECT_EQ(context.fd, -1);
    ::close(filler);
}

// ---------------------------------------------------------------- client key passwords

TEST_F(TlsClientTest, PasswordProtectedKeyAsksThreeTimesAndFails)
{
    LogCapture log;
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey, pki().caFile);
    app_.presetString("/General/SSLClientCert", pki().encryptedClientFile);
    auto t = client(port);
    std::size_t asked = 0;
    // Empty answers, as the console program gives them.
    EXPECT_EQ(connectOnWorker(*t, {}, &asked),
              "Error, password required for certificate " + pki().encryptedClientFile + ", but none provided");
    // An empty answer counts as an attempt, so the user is asked three times before the connect
    // fails.
    EXPECT_EQ(asked, 3u);
    // The notices were logged on the worker thread. wxWidgets holds such messages until the main
    // thread handles them, so they are counted only after pumping.
    TestEventLoop::pumpEvents();
    EXPECT_EQ(
        log.countContaining("Password is required for Client Certificate " + pki().encryptedClientFile, wxLOG_Message),
        4u);
    // The key is opened before the network is used, so the server sees nothing of this attempt.
    EXPECT_EQ(server_->received().size(), 0u);
}

TEST_F(TlsClientTest, WrongPasswordsFailAndTheRightOneIsCached)
{
    // The three blocks share one server and one password cache, so their order matters: the first
    // must leave nothing cached, the second stores the password and the third relies on it.
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey, pki().caFile);
    app_.presetString("/General/SSLClientCert", pki().encryptedClientFile);
    {
        LogCapture log;
        auto t = client(port);
        std::size_t asked = 0;
        // Wrong answers end in a different text from empty ones: "incorrect" here, "required ...
        // but none provided" there.
        EXPECT_EQ(connectOnWorker(*t, {"wrong", "wrong", "wrong"}, &asked),
                  "Error: Password incorrect for client certificate " + pki().encryptedClientFile);
        EXPECT_EQ(asked, 3u);
        TestEventLoop::pumpEvents();
        EXPECT_EQ(log.countContaining("Invalid password for Client Certificate", wxLOG_Message), 3u);
        t->freeSSL();
    }
    {
        auto t = client(port);
        std::size_t asked = 0;
        ASSERT_EQ(connectOnWorker(*t, {"wrong", TestPki::kKeyPassword}, &asked), "");
        EXPECT_EQ(asked, 2u);
        // Still session 0, since the attempt with three wrong passwords never reached the server.
        exchange(*t, 0);
        t->close();
        t->freeSSL();
    }
    {
        // The next connection opens the key with the cached password.
        auto t = client(port);
        std::size_t asked = 0;
        ASSERT_EQ(connectOnWorker(*t, {}, &asked), "");
        EXPECT_EQ(asked, 0u);
        exchange(*t, 1);
        t->close();
        t->freeSSL();
    }
}

TEST_F(TlsClientTest, PasswordTooLongForTheBufferCountsAsNone)
{
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey, pki().caFile);
    app_.presetString("/General/SSLClientCert", pki().encryptedClientFile);
    auto t = client(port);
    // Sixty-four characters do not fit. The answer is dropped rather than cut short, so the result
    // is the text for missing passwords and not the one for wrong ones.
    const wxString tooLong(64, 'p');
    std::size_t asked = 0;
    EXPECT_EQ(connectOnWorker(*t, {tooLong, tooLong, tooLong}, &asked),
              "Error, password required for certificate " + pki().encryptedClientFile + ", but none provided");
    EXPECT_EQ(asked, 3u);
}

TEST_F(TlsClientTest, CloseWhileWaitingForAKeyPasswordEndsTheConnect)
{
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey, pki().caFile);
    app_.presetString("/General/SSLClientCert", pki().encryptedClientFile);
    auto t = client(port);
    EventRecorder requests({EVENT_GET_PASSWORD}, false);
    // Declared after the transport, so it is destroyed first; the future of std::async waits for
    // its worker, which therefore never outlives the transport it uses.
    auto result = std::async(std::launch::async, [&] { return t->connect(); });
    ASSERT_TRUE(requests.waitFor(EVENT_GET_PASSWORD));
    // Nobody answers; the connection's shutdown closes the transport.
    t->close();
    // The thirty seconds are only an upper limit that keeps a hang from blocking the run.
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(),
              "Error, password required for certificate " + pki().encryptedClientFile + ", but none provided");
    // An answer that comes after the asker gave up touches nothing.
    GetPasswordPayload late;
    ASSERT_TRUE(requests.payload(0, late));
    PasswordRequest::answer(late, "late");
    t->freeSSL();
}

// ---------------------------------------------------------------- established sessions

TEST_F(TlsClientTest, CloseWakesABlockedReader)
{
    FakeServer::Options o;
    o.misbehaviour = FakeServer::Misbehaviour::Silence;
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey, "", o);
    auto t = client(port);
    ASSERT_EQ(t->connect(), "");
    ASSERT_TRUE(t->sendMsg(*loginMessage(), false));
    ASSERT_TRUE(server_->waitFor(kFakeLogin, 10s));
    std::promise<Transport::ReadStatus> read;
    std::thread reader([&] {
        Transport::ReadStatus status;
        MessagePtr m = t->readMsg(&status);
        read.set_value(status);
    });
    auto outcome = read.get_future();
    EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout) << "the reader waits for the silent server";
    t->close();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    reader.join();
    EXPECT_EQ(outcome.get(), Transport::ReadStatus::Closed);
    // Once closing, reads and writes give up at once.
    char byte;
    EXPECT_EQ(t->sslRead(&byte, 1), 0);
    EXPECT_EQ(t->sslWrite("x", 1), 0);
    EXPECT_EQ(t->close(), -1) << "a second close finds nothing to close";
    t->freeSSL();
}

TEST_F(TlsClientTest, ReadsAndWritesRunAtTheSameTime)
{
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey);
    auto t = client(port);
    ASSERT_EQ(t->connect(), "");
    exchange(*t, 0);
    constexpr int kPings = 300;
    std::atomic<int> acks{0};
    std::thread reader([&] {
        while (acks < kPings) {
            MessagePtr m = t->readMsg();
            if (!m)
                return;
            if (m->type() == MSG_PING_ACK)
                ++acks;
        }
    });
    // Pings of growing size (some compressed) while the receive thread
    // reads the answers.
    for (int i = 0; i < kPings; ++i) {
        MessagePtr ping = allocateMessage(MSG_PING, static_cast<std::uint32_t>(i * 37 % 5000));
        ASSERT_TRUE(t->sendMsg(*ping, i + 1 < kPings));
    }
    reader.join();
    EXPECT_EQ(acks.load(), kPings);
    EXPECT_EQ(server_->count(kFakePing), static_cast<std::size_t>(kPings));
    t->close();
    t->freeSSL();
}

// ---------------------------------------------------------------- accepted sockets

class AcceptedTlsTest : public TlsClientTest {
protected:
    // A TLS server connecting in: the relay joins stunnel to our listener.
    int acceptFromTlsServer(std::uint16_t tlsPort)
    {
        listener_ = std::make_unique<LoopbackListener>();
        if (!listener_->ok || !relay_.start("127.0.0.1", tlsPort, "127.0.0.1", listener_->port)) {
            ADD_FAILURE() << relay_.lastError();
            return -1;
        }
        return listener_->accept();
    }
    void TearDown() override
    {
        relay_.stop();
        TlsClientTest::TearDown();
    }
    // Made inside the test's namespace.
    std::unique_ptr<LoopbackListener> listener_;
    TcpRelay relay_;
};

TEST_F(AcceptedTlsTest, AcceptedSocketIsWrappedAtConstruction)
{
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey);
    const int fd = acceptFromTlsServer(port);
    ASSERT_GE(fd, 0);
    // With a real descriptor the constructor itself performs the TLS handshake; there is no
    // connect() call. The address and port are just what the transport is told about its peer.
    TCPTransport t(fd, &app_, "127.0.0.1", 40000, true);
    // Unlike an outgoing TLS connection, which reports closed even when connected, this transport
    // holds the accepted socket itself.
    EXPECT_FALSE(t.isClosed()) << "the connection starts at once";
    t.setConnection(&owner_);
    exchange(t, 0);
    EXPECT_NE(t.getPeerCertificateInfo().find("CN=server"), wxString::npos);
    EXPECT_EQ(getAddressText(t), "127.0.0.1");
    EXPECT_EQ(t.close(), 0);
    t.freeSSL();
}

TEST_F(AcceptedTlsTest, FailedSetUpIsLoggedAndFailsTheFirstRead)
{
    // Must exist before the transport: a constructor has no return value for the error text, so
    // the log is the only place where it appears.
    LogCapture log;
    const std::uint16_t port = tlsServer(pki().foreignServerCert, pki().foreignServerKey);
    const int fd = acceptFromTlsServer(port);
    ASSERT_GE(fd, 0);
    // The address is deliberately not the real peer's, which shows that the message uses the
    // values passed in.
    TCPTransport t(fd, &app_, "10.0.0.9", 7572, true);
    EXPECT_EQ(log.countContaining(wxString::Format("Reverse SSL Error -0x2700 during SSL handshake when connecting "
                                                   "to 10.0.0.9:7572, %s",
                                                   libraryText(MBEDTLS_ERR_X509_CERT_VERIFY_FAILED)),
                                  wxLOG_Message),
              1u);
    t.setConnection(&owner_);
    Transport::ReadStatus status;
    EXPECT_EQ(t.readMsg(&status), nullptr);
    // A set-up that failed reads as an input error, not as Closed, because nobody has closed the
    // transport yet.
    EXPECT_EQ(status, Transport::ReadStatus::IoError);
    EXPECT_EQ(t.getLastSSLError(), MBEDTLS_ERR_X509_CERT_VERIFY_FAILED);
    EXPECT_EQ(t.close(), 0) << "the accepted socket is closed once";
    t.freeSSL();
}

TEST_F(AcceptedTlsTest, AbandonedSetUpGivesUpItsPasswordWait)
{
    LogCapture log;
    const std::uint16_t port = tlsServer(pki().serverCert, pki().serverKey, pki().caFile);
    app_.presetString("/General/SSLClientCert", pki().encryptedClientFile);
    const int fd = acceptFromTlsServer(port);
    ASSERT_GE(fd, 0);
    // The set-up gets only a pointer to this flag, so the flag has to outlive the worker; being
    // declared before the future ensures that.
    std::atomic<bool> abandon{false};
    EventRecorder requests({EVENT_GET_PASSWORD}, false);
    // The constructor blocks on the password request, so it runs on a worker while this thread
    // receives the event.
    auto made = std::async(std::launch::async, [&] {
        TCPTransport::AcceptedTls tls;
        tls.abandon = &abandon;
        return std::make_unique<TCPTransport>(fd, &app_, "127.0.0.1", 40000, true, tls);
    });
    ASSERT_TRUE(requests.waitFor(EVENT_GET_PASSWORD));
    abandon = true;
    ASSERT_EQ(made.wait_for(30s), std::future_status::ready);
    auto t = made.get();
    TestEventLoop::pumpEvents();
    EXPECT_EQ(log.countContaining("Error, password required for certificate " + pki().encryptedClientFile +
                                      ", but none provided",
                                  wxLOG_Message),
              1u);
    // Empty answers lead to three requests; abandoning ends the first wait and skips the rest.
    EXPECT_EQ(requests.size(), 1u) << "no further requests once abandoned";
    t->close();
    t->freeSSL();
}

TEST_F(AcceptedTlsTest, AbandonedSetUpStopsWaitingForASilentPeer)
{
    // A peer that never answers the handshake, and a read time-out far
    // longer than any test would wait.
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok);
    std::string error;
    const int peer = TcpRelay::connectTo("127.0.0.1", listener.port, "", error);
    ASSERT_GE(peer, 0) << error;
    const int fd = listener.accept();
    std::atomic<bool> abandon{false};
    auto made = std::async(std::launch::async, [&] {
        TCPTransport::AcceptedTls tls;
        tls.abandon = &abandon;
        tls.readTimeout = 3600s;
        return std::make_unique<TCPTransport>(fd, &app_, "127.0.0.1", 40000, true, tls);
    });
    EXPECT_EQ(made.wait_for(200ms), std::future_status::timeout) << "the handshake waits";
    abandon = true;
    ASSERT_EQ(made.wait_for(30s), std::future_status::ready);
    made.get()->freeSSL();
    ::close(peer);
}

} // namespace
