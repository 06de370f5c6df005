#include "connection/TlsClientSession.h"

#include "connection/KeyPasswordCache.h"
#include "connection/TlsLink.h"
#include "host/Application.h"

#include <cstring>
#include <mbedtls/error.h>
#include <wx/log.h>
#include <wx/strconv.h>

namespace {

using std::chrono::milliseconds;

const char* const kCaHelp = "In the client right click USB Servers->Advanced Settings->Certificate Authority File";

// The module-level part of an mbedTLS error code (a code is the negated sum
// of a high-level part, a multiple of 0x80, and a low-level part below it).
int highLevelCode(int code)
{
    return code < 0 ? -static_cast<int>(TlsClientSession::codeNumber(code) & 0xFF80u) : code;
}

} // namespace

TlsClientSession::TlsClientSession()
{
    mbedtls_ssl_init(&ssl_);
    mbedtls_ssl_config_init(&conf_);
    mbedtls_x509_crt_init(&clientChain_);
    mbedtls_pk_init(&clientKey_);
    mbedtls_x509_crt_init(&caChain_);
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
}

TlsClientSession::~TlsClientSession()
{
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    mbedtls_pk_free(&clientKey_);
    mbedtls_x509_crt_free(&clientChain_);
    mbedtls_x509_crt_free(&caChain_);
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
}

wxString TlsClientSession::errorText(int code)
{
    char text[256] = {};
    mbedtls_strerror(code, text, sizeof text);
    return wxString::FromUTF8(text);
}

// ---------------------------------------------------------------- preparation

bool TlsClientSession::selectClientCertificate(const wxString& setting, const wxString& host, int port,
                                               bool hostEntries, wxString& path)
{
    path.clear();
    if (hostEntries) {
        const wxString prefix = wxString::Format("%s:%u|", host, static_cast<unsigned>(port)).Upper();
        const wxString list = setting.Upper();
        std::size_t from = 0;
        for (;;) {
            const std::size_t hit = list.find(prefix, from);
            if (hit == wxString::npos)
                break;
            // Only a whole entry counts: "xserver1:7574|" holds "server1:7574|".
            if (hit == 0 || list[hit - 1] == ',') {
                const std::size_t start = hit + prefix.length();
                const std::size_t end = setting.find(',', start);
                path = setting.Mid(start, end == wxString::npos ? wxString::npos : end - start);
                break;
            }
            from = hit + 1;
        }
    }
    if (path.empty()) {
        std::size_t start = 0;
        while (start <= setting.length()) {
            std::size_t end = setting.find(',', start);
            if (end == wxString::npos)
                end = setting.length();
            const wxString entry = setting.Mid(start, end - start);
            // An empty element (a doubled or trailing comma) names nothing.
            if (!entry.empty() && entry.find('|') == wxString::npos) {
                path = entry;
                break;
            }
            start = end + 1;
        }
    }
    if (path.empty())
        return false;
    wxLogMessage("Using ClientSSLCert at %s", path);
    return true;
}

bool TlsClientSession::prepare(const Preparation& p, wxString& error)
{
    Application* app = p.application;
    const wxString setting = app ? app->readString("/General/SSLClientCert", wxString()) : wxString();
    if (!setting.empty()) {
        wxString path;
        if (!selectClientCertificate(setting, p.host, p.port, p.hostEntries, path)) {
            error = wxString::Format("Invalid SSLClientCert path %s", setting);
            return false;
        }
        const int r = mbedtls_x509_crt_parse_file(&clientChain_, path.utf8_string().c_str());
        if (r < 0) {
            error = wxString::Format("Error -0x%04x loading client certificate when connecting %s, %s", codeNumber(r),
                                     p.peerText, errorText(r));
            return false;
        }
        if (openClientKey(p, path, error) != KeyResult::Opened)
            return false;
    }

    const wxString caFile = app ? app->readString("/General/SSLCAFile", wxString()) : wxString();
    if (caFile.empty()) {
        error = wxString::Format("You must specify the SSLCAFile in the settings when connecting %s. %s", p.peerText,
                                 kCaHelp);
        return false;
    }
    const int r = mbedtls_x509_crt_parse_file(&caChain_, caFile.utf8_string().c_str());
    if (r < 0) {
        error = wxString::Format("Error -0x%04x loading CA certificate when connecting %s, %s. Double-check the "
                                 "setting USB Servers->Advanced Settings->Certificate Authority File",
                                 codeNumber(r), p.peerText, errorText(r));
        return false;
    }
    return true;
}

// Tries the cached password (or none) first, then asks the user again, at
// most kPasswordRequests times.
TlsClientSession::KeyResult TlsClientSession::openClientKey(const Preparation& p, const wxString& path, wxString& error)
{
    char password[kPasswordBufferSize] = {};
    auto fill = [&password](const std::string& text) {
        std::memset(password, 0, sizeof password);
        if (text.size() < sizeof password && text.find('\0') == std::string::npos)
            std::memcpy(password, text.data(), text.size());
    };
    std::string cached;
    if (p.passwordCache && p.passwordCache->find(path, cached))
        fill(cached);

    const std::string file = path.utf8_string();
    int attempts = kPasswordRequests;
    for (;;) {
        // A failed parse may leave the context half filled.
        mbedtls_pk_free(&clientKey_);
        mbedtls_pk_init(&clientKey_);
        const int r = mbedtls_pk_parse_keyfile(&clientKey_, file.c_str(), password[0] ? password : nullptr);
        if (r == 0) {
            if (password[0] && p.passwordCache)
                p.passwordCache->store(path, password);
            haveClientCertificate_ = true;
            std::memset(password, 0, sizeof password);
            return KeyResult::Opened;
        }
        // A legacy PEM key is decrypted without a padding check: a wrong
        // password now and then yields bytes that pass the PEM layer's
        // sanity test and only then fail to parse as a key. With a password
        // given, any such parse failure is a wrong password too, not a
        // broken file.
        const int high = highLevelCode(r);
        const bool garbledByPassword = password[0] && high != MBEDTLS_ERR_PK_FILE_IO_ERROR &&
                                       high != MBEDTLS_ERR_PK_ALLOC_FAILED && high != MBEDTLS_ERR_PK_BAD_INPUT_DATA &&
                                       r != MBEDTLS_ERR_PK_PASSWORD_REQUIRED;
        if (r == MBEDTLS_ERR_PK_PASSWORD_MISMATCH || garbledByPassword) {
            wxLogMessage("Invalid password for Client Certificate %s", path);
            if (attempts == 0) {
                error = wxString::Format("Error: Password incorrect for client certificate %s", path);
                return KeyResult::Failed;
            }
        } else if (r == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
            wxLogMessage("Password is required for Client Certificate %s", path);
            if (attempts == 0) {
                error = wxString::Format("Error, password required for certificate %s, but none provided", path);
                return KeyResult::Failed;
            }
        } else {
            error = wxString::Format("Error -0x%04x loading client certificate privatekey (%s) connecting %s, %s",
                                     codeNumber(r), path, p.peerText, errorText(r));
            return KeyResult::Failed;
        }
        fill(p.requestPassword ? p.requestPassword() : std::string());
        --attempts;
    }
}

// ---------------------------------------------------------------- set-up

int TlsClientSession::seedRandom()
{
    return mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
}

int TlsClientSession::configure(milliseconds readTimeout, milliseconds repeatReadTimeout)
{
    int r = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT);
    if (r != 0)
        return r;
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    readTimeoutMs_ = readTimeout.count();
    repeatReadTimeout_ = repeatReadTimeout;
    mbedtls_ssl_conf_read_timeout(&conf_, static_cast<std::uint32_t>(readTimeout.count()));
    if (haveClientCertificate_) {
        r = mbedtls_ssl_conf_own_cert(&conf_, &clientChain_, &clientKey_);
        if (r != 0)
            return r;
    }
    mbedtls_ssl_conf_ca_chain(&conf_, &caChain_, nullptr);
    return 0;
}

int TlsClientSession::setUp(TlsLink* link)
{
    link_ = link;
    const int r = mbedtls_ssl_setup(&ssl_, &conf_);
    if (r != 0) {
        setupError_ = r;
        return r;
    }
    mbedtls_ssl_set_bio(&ssl_, this, &TlsClientSession::bioSend, &TlsClientSession::bioRecv,
                        &TlsClientSession::bioRecvTimeout);
    return 0;
}

int TlsClientSession::handshake()
{
    if (!link_)
        return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    std::lock_guard<std::mutex> lock(lock_);
    waitInIo_ = true;
    int r;
    while ((r = mbedtls_ssl_handshake(&ssl_)) == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
        readTimeoutMs_ = repeatReadTimeout_.count();
        mbedtls_ssl_conf_read_timeout(&conf_, static_cast<std::uint32_t>(repeatReadTimeout_.count()));
    }
    waitInIo_ = false;
    if (r == 0)
        connected_ = true;
    else
        setupError_ = r;
    return r;
}

// ---------------------------------------------------------------- link callbacks
// During the handshake they wait as a blocking socket would (bounded by the
// read time-out, and given up when the owner gives the link up); afterwards
// they never wait, so that the session's lock is never held across a wait.

int TlsClientSession::bioSend(void* context, const unsigned char* data, std::size_t length)
{
    auto* self = static_cast<TlsClientSession*>(context);
    for (;;) {
        const int r = self->link_->tlsLinkSend(data, length);
        if (r != MBEDTLS_ERR_SSL_WANT_WRITE || !self->waitInIo_)
            return r;
        const int w = self->link_->tlsLinkWait(true, milliseconds(self->readTimeoutMs_.load()));
        if (w < 0)
            return w;
        if (w == 0)
            return MBEDTLS_ERR_SSL_TIMEOUT;
    }
}

int TlsClientSession::bioRecv(void* context, unsigned char* data, std::size_t length)
{
    return bioRecvTimeout(context, data, length, 0);
}

int TlsClientSession::bioRecvTimeout(void* context, unsigned char* data, std::size_t length, std::uint32_t timeout)
{
    auto* self = static_cast<TlsClientSession*>(context);
    if (!self->waitInIo_)
        return self->link_->tlsLinkRecv(data, length);
    // 0: no limit, as the library means it.
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout);
    for (;;) {
        const int r = self->link_->tlsLinkRecv(data, length);
        if (r != MBEDTLS_ERR_SSL_WANT_READ)
            return r;
        milliseconds step(1000);
        if (timeout != 0) {
            step = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
            if (step.count() <= 0)
                return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        const int w = self->link_->tlsLinkWait(false, step);
        if (w < 0)
            return w;
    }
}

// ---------------------------------------------------------------- connected

template <typename LibraryCall> int TlsClientSession::transfer(LibraryCall call, bool retryAfterTimeout)
{
    if (!connected_) {
        if (closing_)
            return 0;
        lastError_ = setupError_.load();
        return lastError_;
    }
    for (;;) {
        int r;
        {
            std::lock_guard<std::mutex> lock(lock_);
            r = call();
        }
        if (closing_) {
            if (r < 0)
                lastError_ = r;
            return 0;
        }
        if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
            // Waits outside the lock, in steps of the read time-out. A record
            // the link did not take at once stays in the library, so a write
            // is repeated with the same bytes.
            const int w = link_->tlsLinkWait(r == MBEDTLS_ERR_SSL_WANT_WRITE, milliseconds(readTimeoutMs_.load()));
            if (w < 0) {
                if (closing_)
                    return 0;
                lastError_ = w;
                return w;
            }
            continue;
        }
        if (r == MBEDTLS_ERR_SSL_TIMEOUT && retryAfterTimeout)
            continue;
        if (r < 0)
            lastError_ = r;
        return r;
    }
}

int TlsClientSession::read(unsigned char* buffer, std::size_t length)
{
    // A quiet server is no failure: the read time-out only paces the wait.
    return transfer([&] { return mbedtls_ssl_read(&ssl_, buffer, length); }, true);
}

int TlsClientSession::write(const unsigned char* buffer, std::size_t length)
{
    std::lock_guard<std::mutex> writer(writeLock_);
    return transfer([&] { return mbedtls_ssl_write(&ssl_, buffer, length); }, false);
}

void TlsClientSession::sendCloseNotify()
{
    if (!connected_ || !link_)
        return;
    // Repeated while the library asks for it and the link still lets it
    // wait; a link that is given up ends it, so a close never hangs here.
    for (int round = 0; round < 8; ++round) {
        int r;
        {
            std::lock_guard<std::mutex> lock(lock_);
            r = mbedtls_ssl_close_notify(&ssl_);
        }
        if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE)
            return;
        if (link_->tlsLinkWait(r == MBEDTLS_ERR_SSL_WANT_WRITE, milliseconds(readTimeoutMs_.load())) <= 0)
            return;
    }
}

wxString TlsClientSession::peerCertificateInfo()
{
    // Before the handshake has ended there is no certificate, and the
    // handshake holds the lock for its whole length.
    if (!connected_)
        return wxString();
    char text[kCertificateInfoSize] = {};
    int r;
    {
        std::lock_guard<std::mutex> lock(lock_);
        const mbedtls_x509_crt* peer = mbedtls_ssl_get_peer_cert(&ssl_);
        if (!peer)
            return wxString();
        r = mbedtls_x509_crt_info(text, sizeof text, "", peer);
    }
    if (r < 0)
        return wxString::Format("Error %d getting peer certificate details", r);
    text[sizeof text - 1] = '\0';
    for (char* c = text; *c; ++c)
        if (*c == '\t' || *c == '\n' || *c == '\r')
            *c = ' ';
    return wxString(text, wxConvLibc);
}
