// TLS servers and servers that connect in, with the real program in the
// sandbox: a manual TLS server behind stunnel (certificates made by openssl)
// is connected, logged in and shown with its certificate; servers whose
// certificate does not verify, and a client key that needs a password, are
// refused with the program's own log texts; plain and TLS servers connect in to
// the reverse listeners, which the control API switches on and off while the
// program runs; a connection that came in stays idle and working after its
// listener stopped.

#include "support/ProcessStats.h"
#include "support/Sandbox.h"
#include "support/SandboxedFakeServer.h"
#include "support/StunnelServer.h"
#include "support/Subprocess.h"
#include "support/TestPki.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;

constexpr int kLogin = 0;
constexpr int kClientReady = 9;
constexpr int kPing = 10;
constexpr const char* kVerifyFailed = "X509 - Certificate verification failed, e.g. CRL, CA or signature check failed";

class TlsE2ETest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Sandbox::available() || !StunnelServer::available() || !TestPki::available())
            GTEST_SKIP() << "whole-program TLS tests need root, unshare, nsenter, stunnel and openssl";
        ASSERT_TRUE(sandbox_.ok());
        const std::string dir = sandbox_.dir() + "/pki";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        pki_ = std::make_unique<TestPki>(dir);
        ASSERT_TRUE(pki_->ok()) << pki_->error;
    }

    void TearDown() override
    {
        if (client_) {
            client_->signal(SIGTERM);
            const ProcessResult r = client_->wait(20s);
            EXPECT_FALSE(r.timedOut) << "the program did not stop\n" << sandbox_.log();
            EXPECT_EQ(r.exitCode, 0) << r.err;
        }
        for (auto& p : helpers_) {
            p->signal(SIGTERM);
            p->wait(10s);
        }
        tunnels_.clear();
        server_.stop();
    }

    // The fake server inside the sandbox; its port, 0 on failure.
    int startServer() { return server_.start({"--server-name", "lab", "--hostname", "labhub"}); }

    // One more stunnel inside the sandbox on acceptPort, in front of the
    // fake server.
    bool startTunnel(int serverPort, std::uint16_t acceptPort, const std::string& cert, const std::string& key,
                     const std::string& clientCa = "")
    {
        const std::string dir = sandbox_.dir() + "/stunnel-" + std::to_string(acceptPort);
        ::mkdir(dir.c_str(), 0700);
        StunnelServer::Options o;
        o.cert = cert;
        o.key = key;
        o.clientCaFile = clientCa;
        o.acceptPort = acceptPort;
        o.connectPort = static_cast<std::uint16_t>(serverPort);
        o.dir = dir;
        o.wrap = [this](const std::vector<std::string>& argv) { return sandbox_.inside(argv); };
        tunnels_.push_back(std::make_unique<StunnelServer>(o));
        if (!tunnels_.back()->start()) {
            ADD_FAILURE() << tunnels_.back()->lastError();
            return false;
        }
        return true;
    }

    // A server connecting in: the relay program joins the service to the
    // client's listener, inside the sandbox.
    void connectIn(int servicePort, int listenerPort)
    {
        helpers_.push_back(std::make_unique<Subprocess>());
        ASSERT_TRUE(helpers_.back()->start(
            sandbox_.inside({std::string(BC_BINARY_DIR) + "/tests/tcp_relay", "127.0.0.1", std::to_string(servicePort),
                             "127.0.0.1", std::to_string(listenerPort)})));
    }

    std::string awaitAnswer(const std::string& request, const std::string& part, std::chrono::milliseconds t = 20s)
    {
        std::string answer;
        Sandbox::waitUntil([&] { return (answer = sandbox_.control(request).out).find(part) != std::string::npos; }, t,
                           50ms);
        return answer;
    }

    void startClient(const std::string& settings)
    {
        sandbox_.writeSettings(settings);
        client_ = sandbox_.startClient();
        ASSERT_TRUE(client_);
        ASSERT_TRUE(sandbox_.waitForControl(20s)) << sandbox_.log();
    }

    std::string tlsSettings(const std::string& general = "") const
    {
        return "[General]\nAutoFind=0\nSSLCAFile=" + pki_->caFile + "\n" + general;
    }

    Sandbox sandbox_;
    std::unique_ptr<TestPki> pki_;
    SandboxedFakeServer server_{sandbox_};
    std::vector<std::unique_ptr<StunnelServer>> tunnels_;
    std::vector<std::unique_ptr<Subprocess>> helpers_;
    std::unique_ptr<Subprocess> client_;
};

// ---------------------------------------------------------------- manual TLS servers

TEST_F(TlsE2ETest, ManualTlsServerIsConnectedAndShowsItsCertificate)
{
    const int port = startServer();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(startTunnel(port, 7574, pki_->serverCert, pki_->serverKey));
    // Port 7574 is in the default "/General/SSLPort".
    startClient(tlsSettings() + "[Settings]\nManualHubs=127.0.0.1:7574\n");

    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kClientReady) == 1; }, 20s))
        << server_.output() << sandbox_.log();
    EXPECT_EQ(server_.received(1, kLogin), 1u);
    const std::string list = awaitAnswer("LIST", "lab (labhub:7574)");
    EXPECT_NE(list.find("\nlab (labhub:7574) \n"), std::string::npos) << list;
    const std::string info = sandbox_.control("SERVER INFO,lab").out;
    EXPECT_NE(info.find("CN=server"), std::string::npos) << info;
    EXPECT_NE(info.find("CN=Test CA"), std::string::npos) << info;
    EXPECT_EQ(sandbox_.log().find("during SSL handshake"), std::string::npos) << sandbox_.log();
}

TEST_F(TlsE2ETest, ServersWhoseCertificateDoesNotVerifyAreRefused)
{
    const int port = startServer();
    ASSERT_GT(port, 0);
    struct Case {
        const char* name;
        std::string cert;
        std::string key;
    };
    const Case cases[] = {
        {"signed by another CA", pki_->foreignServerCert, pki_->foreignServerKey},
        {"expired", pki_->expiredServerCert, pki_->serverKey},
    };
    std::uint16_t tlsPort = 7574;
    std::string hubs;
    for (const Case& c : cases) {
        // One tunnel per case, all listed: each on a port of "/General/SSLPort".
        ASSERT_TRUE(startTunnel(port, tlsPort, c.cert, c.key)) << c.name;
        if (!hubs.empty())
            hubs += ',';
        hubs += "127.0.0.1:";
        hubs += std::to_string(tlsPort);
        ++tlsPort;
    }
    startClient(tlsSettings("SSLPort=7574,7575\n") + "[Settings]\nManualHubs=" + hubs + "\n");
    for (std::uint16_t p : {7574, 7575}) {
        const std::string text =
            "Error -0x2700 during SSL handshake when connecting to 127.0.0.1:" + std::to_string(p) + ", " +
            kVerifyFailed;
        EXPECT_TRUE(sandbox_.waitForLog(text, 20s)) << sandbox_.log();
    }
    EXPECT_EQ(server_.received(1, kLogin), 0u) << "no server was logged in to";
    EXPECT_EQ(sandbox_.control("LIST").out.find("lab ("), std::string::npos);
}

TEST_F(TlsE2ETest, ClientKeyThatNeedsAPasswordIsRefused)
{
    const int port = startServer();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(startTunnel(port, 7574, pki_->serverCert, pki_->serverKey, pki_->caFile));
    startClient(tlsSettings("SSLClientCert=" + pki_->encryptedClientFile + "\n") +
                "[Settings]\nManualHubs=127.0.0.1:7574\n");
    const std::string refused =
        "Error, password required for certificate " + pki_->encryptedClientFile + ", but none provided";
    ASSERT_TRUE(sandbox_.waitForLog(refused, 20s)) << sandbox_.log();
    // The console program answers each of the three requests without a password.
    EXPECT_GE(sandbox_.logCount("Unable to get password with no GUI"), 3u) << sandbox_.log();
    EXPECT_GE(sandbox_.logCount("Password is required for Client Certificate " + pki_->encryptedClientFile), 4u);
    EXPECT_EQ(server_.received(1, kLogin), 0u);
}

TEST_F(TlsE2ETest, ClientCertificateIsPresentedWhereTheServerRequiresOne)
{
    const int port = startServer();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(startTunnel(port, 7574, pki_->serverCert, pki_->serverKey, pki_->caFile));
    startClient(tlsSettings("SSLClientCert=127.0.0.1:7574|" + pki_->clientFile + "\n") +
                "[Settings]\nManualHubs=127.0.0.1:7574\n");
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kClientReady) == 1; }, 20s))
        << server_.output() << sandbox_.log();
    // Worker threads' log records reach the file through the main thread, a moment later.
    EXPECT_TRUE(sandbox_.waitForLog("Using ClientSSLCert at " + pki_->clientFile)) << sandbox_.log();
}

// ---------------------------------------------------------------- servers that connect in

TEST_F(TlsE2ETest, PlainAndTlsServersConnectIn)
{
    const int port = startServer();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(startTunnel(port, 7600, pki_->serverCert, pki_->serverKey));
    startClient(tlsSettings("ReverseLookup=1\nSSLReverseLookup=1\n"));
    ASSERT_TRUE(sandbox_.waitForLog("ReverseLookupService listening on port 7573 ", 20s)) << sandbox_.log();
    ASSERT_TRUE(sandbox_.waitForLog("SSLReverseLookupService listening on port 7572 ", 20s)) << sandbox_.log();

    connectIn(port, 7573);
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kClientReady) == 1; }, 20s))
        << server_.output() << sandbox_.log();
    connectIn(7600, 7572);
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(2, kClientReady) == 1; }, 20s))
        << server_.output() << sandbox_.log();
    EXPECT_EQ(server_.received(1, kLogin), 1u);
    EXPECT_EQ(server_.received(2, kLogin), 1u);
    EXPECT_EQ(sandbox_.logCount("Reverse SSL Error"), 0u) << sandbox_.log();
}

TEST_F(TlsE2ETest, ReverseListenersSwitchAtRunTime)
{
    startClient(tlsSettings());
    EXPECT_EQ(sandbox_.logCount("listening on port"), 0u);
    EXPECT_EQ(sandbox_.control("REVERSE ON").out, "OK\n");
    ASSERT_TRUE(sandbox_.waitForLog("ReverseLookupService listening on port 7573 ", 20s)) << sandbox_.log();
    EXPECT_EQ(sandbox_.control("SSLREVERSE ON").out, "OK\n");
    ASSERT_TRUE(sandbox_.waitForLog("SSLReverseLookupService listening on port 7572 ", 20s)) << sandbox_.log();
    EXPECT_EQ(sandbox_.control("REVERSE OFF").out, "OK\n");
    ASSERT_TRUE(sandbox_.waitForLog("ReverseLookupService stopped", 20s)) << sandbox_.log();
    EXPECT_EQ(sandbox_.logCount("SSLReverseLookupService stopped"), 0u);

    // A server still connects in on the TLS port.
    const int port = startServer();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(startTunnel(port, 7600, pki_->serverCert, pki_->serverKey));
    connectIn(7600, 7572);
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kClientReady) == 1; }, 20s))
        << server_.output() << sandbox_.log();
    // The program's stop (TearDown) ends the TLS listener too.
}

// The listener's stop flag belongs to the set-up of the connections it
// accepts: once it is set they neither spin on it nor end, and the server still
// gets the client's pings.
TEST_F(TlsE2ETest, ConnectionThatCameInOutlivesItsTlsListener)
{
    const int port = startServer();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(startTunnel(port, 7600, pki_->serverCert, pki_->serverKey));
    startClient(tlsSettings("SSLReverseLookup=1\n") + "[Transport]\nPingInterval=1\n");
    ASSERT_TRUE(sandbox_.waitForLog("SSLReverseLookupService listening on port 7572 ", 20s)) << sandbox_.log();
    connectIn(7600, 7572);
    ASSERT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kClientReady) == 1; }, 20s))
        << server_.output() << sandbox_.log();

    EXPECT_EQ(sandbox_.control("SSLREVERSE OFF").out, "OK\n");
    ASSERT_TRUE(sandbox_.waitForLog("SSLReverseLookupService stopped", 20s)) << sandbox_.log();
    const pid_t pid = client_->pid();
    ASSERT_EQ(ProcessStats::commandName(pid), "bcclient");
    const double cpuBefore = ProcessStats::cpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    // Two more pings: a second or more of the connection's life after the stop.
    const std::size_t pings = server_.received(1, kPing);
    EXPECT_TRUE(Sandbox::waitUntil([&] { return server_.received(1, kPing) >= pings + 2; }, 20s))
        << "the connection carries nothing any more\n"
        << server_.output() << sandbox_.log();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ProcessStats::cpuSeconds(pid) - cpuBefore;
    // A thread spinning on a stale retry would use one CPU the whole time.
    EXPECT_LT(cpu, 0.3 * wall) << cpu << " s of CPU in " << wall << " s";
    EXPECT_EQ(sandbox_.logCount("Reverse SSL Error"), 0u) << sandbox_.log();
}

} // namespace
