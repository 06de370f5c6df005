// The TLS client's preparation without a network: which client certificate
// applies to a server, the key-password loop with its cache, and the texts
// of its failures, with certificates made by openssl.

#include "connection/TlsClientSession.h"
#include "connection/KeyPasswordCache.h"
#include "support/TestApplication.h"
#include "support/TestEventLoop.h"
#include "support/TestPki.h"

#include <gtest/gtest.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <vector>

namespace {

class TlsClientSessionTest : public EventLoopTest {};

// ---------------------------------------------------------------- certificate choice

TEST_F(TlsClientSessionTest, ClientCertificateIsChosenByHostAndPort)
{
    // A setting is a list separated by commas. An element is either a bare path, the default for
    // any server, or host:port|path, which applies only to that host and port. With
    // "server1:7574|/a.pem,/b.pem", server1 on 7575 matches the host but not the port and so gets
    // /b.pem. Host names match regardless of letter case.
    struct Case {
        const char* setting;
        const char* host;
        int port;
        // False makes the search skip the entries bound to a host, even when host and port both
        // match.
        bool hostEntries;
        const char* path; // nullptr: none applies
    };
    const Case cases[] = {
        // A host-specific entry, then the default.
        {"server1:7574|/a.pem,/b.pem", "SERVER1", 7574, true, "/a.pem"},
        {"server1:7574|/a.pem,/b.pem", "server1", 7574, true, "/a.pem"},
        {"server1:7574|/a.pem,/b.pem", "server2", 7574, true, "/b.pem"},
        {"server1:7574|/a.pem,/b.pem", "server1", 7575, true, "/b.pem"},
        // The default may come first; the host entry still wins.
        {"/b.pem,Server1:7574|/A.pem", "server1", 7574, true, "/A.pem"},
        // Only a host-specific entry: other servers have none.
        {"server1:7574|/a.pem", "server2", 7574, true, nullptr},
        // A prefix inside another entry does not count; the search goes on.
        {"xserver1:7574|/x.pem,/b.pem", "server1", 7574, true, "/b.pem"},
        {"xserver1:7574|/x.pem,server1:7574|/a.pem", "server1", 7574, true, "/a.pem"},
        // Over SkyReach the host entries never apply.
        {"server1:7574|/a.pem,/b.pem", "server1", 7574, false, "/b.pem"},
        {"server1:7574|/a.pem", "server1", 7574, false, nullptr},
        // Empty elements name nothing.
        {",,/b.pem", "h", 1, true, "/b.pem"},
        {"h:1|,", "h", 1, true, nullptr},
        // The path keeps the setting's own letter case.
        {"/Certs/Client.PEM", "h", 1, true, "/Certs/Client.PEM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wxString::Format("%s for %s:%d", c.setting, c.host, c.port).ToStdString());
        // A new capture for each case, so that the counts below cover this one selection.
        LogCapture log;
        // Starts with a value that no case expects, so a match that failed to set the path would
        // be noticed.
        wxString path = "unchanged";
        const bool found = TlsClientSession::selectClientCertificate(c.setting, c.host, c.port, c.hostEntries, path);
        EXPECT_EQ(found, c.path != nullptr);
        if (c.path) {
            EXPECT_EQ(path, c.path);
            EXPECT_EQ(log.countContaining(wxString("Using ClientSSLCert at ") + c.path, wxLOG_Message), 1u);
        } else {
            // When no certificate applies, the selection is silent: it logs no line at all, not
            // even a notice.
            EXPECT_EQ(log.lines().size(), 0u);
        }
    }
}

// ---------------------------------------------------------------- preparation

class TlsPreparationTest : public TlsClientSessionTest {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can rely on
    // usable certificate files. The CA file is preset for all of them; each test sets the client
    // certificate it needs.
    void SetUp() override
    {
        if (!TestPki::available())
            GTEST_SKIP() << "needs openssl";
        ASSERT_TRUE(pki().ok()) << pki().error;
        app_.presetString("/General/SSLCAFile", pki().caFile);
    }

    // One shared set of files serves all tests, so they must treat it as read-only.
    static const TestPki& pki() { return TestPki::shared(); }

    // Prepares a session as the rendezvous transport would (no host, its
    // own cache), answering password requests from the list.
    bool prepare(const std::vector<std::string>& answers, wxString& error, bool hostEntries = false)
    {
        TlsClientSession::Preparation p;
        p.application = &app_;
        p.host = "server1";
        p.port = 7574;
        p.hostEntries = hostEntries;
        // This text is placed in the error messages after "connecting", which is why the failure
        // tests, using the default for hostEntries, expect "via SkyReach".
        p.peerText = hostEntries ? wxString("to server1:7574") : wxString("via SkyReach");
        p.passwordCache = &cache_;
        // The answers are copied into the callback, so it does not depend on the caller's list.
        // The request counter is also the index of the next answer: a test that prepares again
        // must reset it, or the first answers are skipped. Past the end of the list an empty
        // string stands for no answer.
        p.requestPassword = [this, answers] {
            const std::size_t i = requests_++;
            return i < answers.size() ? answers[i] : std::string();
        };
        // Each call replaces the previous session and keeps the new one, so that a test can go on
        // using it after the preparation.
        session_ = std::make_unique<TlsClientSession>();
        return session_->prepare(p, error);
    }

    TestApplication app_;
    // Survives repeated calls of prepare within a test, so a password stored by one preparation is
    // seen by the next unless the cache is cleared.
    KeyPasswordCache cache_;
    std::size_t requests_ = 0;
    std::unique_ptr<TlsClientSession> session_;
};

TEST_F(TlsPreparationTest, KeyWithoutPasswordOpensAtOnceAndIsNotCached)
{
    app_.presetString("/General/SSLClientCert", pki().clientFile);
    wxString error;
    EXPECT_TRUE(prepare({}, error)) << error;
    EXPECT_EQ(requests_, 0u);
    std::string cached;
    // No password was needed, so there is nothing to remember for this path.
    EXPECT_FALSE(cache_.find(pki().clientFile, cached));
    // Follows the order of use: a prepared session has its random generator seeded first and is
    // then configured. Both return 0 on success.
    EXPECT_EQ(session_->seedRandom(), 0);
    EXPECT_EQ(session_->configure(), 0);
}

TEST_F(TlsPreparationTest, KeyPasswordLoop)
{
    const std::string path = pki().encryptedClientFile;
    // The loop makes at most three requests. A "required" line is logged once for the first try
    // without a password and again for each empty answer; an "invalid" line is logged for each
    // wrong one. The answers "a", "", "" thus give 1 + 2 = 3 required lines and 1 invalid line.
    // The last answer decides the failure text, so that case ends with "none provided".
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        bool opens;
        std::size_t requests;
        std::size_t requiredLines;
        std::size_t invalidLines;
        std::string failure;
    };
    const Case cases[] = {
        {"nobody answers",
         {},
         false,
         3,
         4,
         0,
         "Error, password required for certificate " + path + ", but none provided"},
        {"only wrong answers",
         {"a", "b", "c"},
         false,
         3,
         1,
         3,
         "Error: Password incorrect for client certificate " + path},
        {"right at the last request", {"a", "b", TestPki::kKeyPassword}, true, 3, 1, 2, ""},
        {"right at once", {TestPki::kKeyPassword}, true, 1, 1, 0, ""},
        {"an empty answer after a wrong one",
         {"a", "", ""},
         false,
         3,
         3,
         1,
         "Error, password required for certificate " + path + ", but none provided"},
    };
    app_.presetString("/General/SSLClientCert", path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that opens the key leaves its password in the cache, and the next case would then
        // open without asking.
        cache_.clear();
        requests_ = 0;
        LogCapture log;
        wxString error;
        EXPECT_EQ(prepare(c.answers, error), c.opens) << error;
        // Holds for the successful cases too: their failure text is empty, and so must the error
        // be.
        EXPECT_EQ(error, c.failure);
        EXPECT_EQ(requests_, c.requests);
        EXPECT_EQ(log.countContaining("Password is required for Client Certificate " + path, wxLOG_Message),
                  c.requiredLines);
        EXPECT_EQ(log.countContaining("Invalid password for Client Certificate " + path, wxLOG_Message),
                  c.invalidLines);
        std::string cached;
        // Only a password that opened the key is remembered; wrong ones leave the cache empty.
        EXPECT_EQ(cache_.find(path, cached), c.opens);
        if (c.opens) {
            EXPECT_EQ(cached, TestPki::kKeyPassword);
        }
    }
}

// Some wrong passwords decrypt the key to bytes that get past the PEM layer
// and fail later as a malformed key; the user is told the password is wrong
// and asked again, as for any other wrong password.
TEST_F(TlsPreparationTest, WrongPasswordThatGarblesTheKeyIsAWrongPassword)
{
    const std::string path = pki().encryptedClientFile;
    std::string garbling;
    // Tries "wrong0", "wrong1" and so on, because which wrong password garbles the key cannot be
    // known beforehand. The limit keeps the search finite.
    for (int i = 0; i < 200000 && garbling.empty(); ++i) {
        const std::string candidate = "wrong" + std::to_string(i);
        mbedtls_pk_context key;
        // Each attempt uses a fresh context and frees it again, whatever the outcome of the parse.
        mbedtls_pk_init(&key);
        const int r = mbedtls_pk_parse_keyfile(&key, path.c_str(), candidate.c_str());
        mbedtls_pk_free(&key);
        // Code 0 would mean that the key opened, and a mismatch is the ordinary wrong password.
        // Any other code is the case wanted here: decrypted, but not a valid key.
        if (r != 0 && r != MBEDTLS_ERR_PK_PASSWORD_MISMATCH)
            garbling = candidate;
    }
    ASSERT_FALSE(garbling.empty()) << "no wrong password gets past the PEM layer";

    app_.presetString("/General/SSLClientCert", path);
    LogCapture log;
    wxString error;
    // The garbling password uses up one request and is reported as invalid, then the right one
    // opens the key: two requests and one invalid line.
    EXPECT_TRUE(prepare({garbling, TestPki::kKeyPassword}, error)) << error;
    EXPECT_EQ(requests_, 2u);
    EXPECT_EQ(log.countContaining("Invalid password for Client Certificate " + path, wxLOG_Message), 1u);

    // The successful preparation above has cached the right password. Without this the next one
    // would open the key without a single request.
    cache_.clear();
    requests_ = 0;
    // With all three requests spent on the garbling password, the final text is the usual one for
    // a wrong password and not the parser's error.
    EXPECT_FALSE(prepare({garbling, garbling, garbling}, error));
    EXPECT_EQ(error, "Error: Password incorrect for client certificate " + path);
}

TEST_F(TlsPreparationTest, CachedPasswordIsTriedFirst)
{
    const std::string path = pki().encryptedClientFile;
    app_.presetString("/General/SSLClientCert", path);
    cache_.store(path, TestPki::kKeyPassword);
    wxString error;
    // No answers are supplied, so the key can open only with the password from the cache.
    EXPECT_TRUE(prepare({}, error)) << error;
    EXPECT_EQ(requests_, 0u);

    // A stale cached password counts as a wrong one and is replaced.
    cache_.store(path, "stale");
    requests_ = 0;
    LogCapture log;
    // The stale password is tried first and accounts for the one invalid line; the single request
    // then brings the right one.
    EXPECT_TRUE(prepare({TestPki::kKeyPassword}, error)) << error;
    EXPECT_EQ(requests_, 1u);
    EXPECT_EQ(log.countContaining("Invalid password for Client Certificate", wxLOG_Message), 1u);
    std::string cached;
    ASSERT_TRUE(cache_.find(path, cached));
    // Success overwrites the stale entry, so the next connection does not fail on it again.
    EXPECT_EQ(cached, TestPki::kKeyPassword);
}

TEST_F(TlsPreparationTest, CacheKeepsOnlyPasswordsThatFitTheBuffer)
{
    KeyPasswordCache cache;
    std::string out;
    // An empty password is not stored, so a later lookup reports nothing found instead of success
    // with an empty text.
    cache.store("/k.pem", "");
    EXPECT_FALSE(cache.find("/k.pem", out));
    // One character too many: 63 is the longest password kept. A longer one is dropped whole and
    // not cut, since a shortened password could never open the key.
    cache.store("/k.pem", std::string(64, 'p'));
    EXPECT_FALSE(cache.find("/k.pem", out));
    cache.store("/k.pem", std::string(63, 'p'));
    ASSERT_TRUE(cache.find("/k.pem", out));
    EXPECT_EQ(out.size(), 63u);
}

TEST_F(TlsPreparationTest, FailureTextsNameTheWayTheServerIsReached)
{
    // Names a file that is not there, inside the directory of the generated certificates.
    const std::string missing = pki().dir + "/missing.pem";
    // The wording of an error comes from errorText, so the expected texts are built with it and
    // only the numeric codes are written out.
    const wxString fileError = TlsClientSession::errorText(MBEDTLS_ERR_PK_FILE_IO_ERROR);
    struct Case {
        const char* name;
        std::string clientCert;
        std::string caFile;
        wxString failure;
    };
    // The client certificate's file is also read for its private key, so a file with the
    // certificate alone loads at first and then fails with the key error. In the last case host
    // and port match the entry, but these preparations do not use host entries; no path is left,
    // and the text quotes the whole setting.
    const Case cases[] = {
        {"no CA file", "", "",
         "You must specify the SSLCAFile in the settings when connecting via SkyReach. In the client right click "
         "USB Servers->Advanced Settings->Certificate Authority File"},
        {"CA file that does not load", "", missing,
         "Error -0x3e00 loading CA certificate when connecting via SkyReach, " + fileError +
             ". Double-check the setting USB Servers->Advanced Settings->Certificate Authority File"},
        {"client certificate that does not load", missing, pki().caFile,
         "Error -0x3e00 loading client certificate when connecting via SkyReach, " + fileError},
        {"certificate without its key", pki().clientCert, pki().caFile,
         "Error -0x3d00 loading client certificate privatekey (" + pki().clientCert + ") connecting via SkyReach, " +
             TlsClientSession::errorText(MBEDTLS_ERR_PK_KEY_INVALID_FORMAT)},
        {"only host entries", "server1:7574|" + pki().clientFile, pki().caFile,
         "Invalid SSLClientCert path server1:7574|" + pki().clientFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are written for every case, which also replaces the CA file preset by
        // SetUp.
        app_.presetString("/General/SSLClientCert", c.clientCert);
        app_.presetString("/General/SSLCAFile", c.caFile);
        wxString error;
        EXPECT_FALSE(prepare({}, error));
        EXPECT_EQ(error, c.failure);
    }
}

TEST_F(TlsPreparationTest, ErrorCodesPrintAsTheirAbsoluteValue)
{
    EXPECT_EQ(TlsClientSession::codeNumber(-0x44), 0x44u);
    EXPECT_EQ(TlsClientSession::codeNumber(0x10), 0x10u);
    // The code is -0x52. The format supplies the minus sign itself and needs the absolute value;
    // given the negative number, a 32-bit hex conversion would print ffffffae.
    EXPECT_EQ(wxString::Format("-0x%04x", TlsClientSession::codeNumber(MBEDTLS_ERR_NET_UNKNOWN_HOST)), "-0x0052");
    EXPECT_FALSE(TlsClientSession::errorText(MBEDTLS_ERR_NET_CONNECT_FAILED).empty());
}

TEST_F(TlsPreparationTest, SessionThatNeverConnectedFailsReadsUnlessClosing)
{
    // Neither prepared nor connected, so each call below has to cope without a handshake.
    TlsClientSession session;
    unsigned char byte = 0;
    EXPECT_LT(session.read(&byte, 1), 0);
    EXPECT_LT(session.write(&byte, 1), 0);
    EXPECT_EQ(session.peerCertificateInfo(), "");
    // Closing changes the meaning of the same calls: instead of a negative error they return 0,
    // the orderly end of a stream, so a reader stopped by a close does not report a failure.
    session.setClosing();
    EXPECT_EQ(session.read(&byte, 1), 0);
    EXPECT_EQ(session.write(&byte, 1), 0);
    session.sendCloseNotify(); // nothing to notify
}

} // namespace
