/*
 * Runs one TLS session for a transport: open publishes a new session, takes it from certificates
 * to finished handshake and stops at the first step that fails. Reads and writes fetch the session
 * pointer under the lock but call it after letting go, so a blocked read holds up neither a write
 * nor markClosing. That pointer is not kept alive by the caller, hence release must wait until
 * reads and writes have ended.
 */
#include "connection/TlsStream.h"

#include "base/LocalizedStrings.h"
#include "connection/KeyPasswordCache.h"
#include "events/PasswordRequest.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mbedtls/ssl.h>
#include <wx/strconv.h>

TlsStream::TlsStream(Missing missing) : missing_(missing) {}

TlsStream::~TlsStream() = default;

TlsClientSession* TlsStream::session()
{
    std::lock_guard<std::mutex> lock(lock_);
    return session_.get();
}

wxString TlsStream::open(const Plan& plan)
{
    auto created = std::make_unique<TlsClientSession>();
    TlsClientSession* tls = created.get();
    {
        std::lock_guard<std::mutex> lock(lock_);
        session_ = std::move(created);
    }
    // A failure below leaves the session in place, unconnected, so later reads and writes still go
    // to it and not to withoutSession.
    wxString error;
    if (plan.made && !(error = plan.made()).empty())
        return error;
    if (!tls->prepare(plan.preparation, error))
        return error;
    int r = tls->seedRandom();
    if (r != 0)
        return plan.stepFailure(Step::Seed, r);
    if (plan.seeded && !(error = plan.seeded()).empty())
        return error;
    // Comes after prepare, because the client certificate is attached only if its key was opened
    // there.
    r = tls->configure(plan.readTimeout, plan.repeatReadTimeout);
    if (r != 0)
        return plan.stepFailure(Step::Configure, r);
    r = tls->setUp(plan.link);
    if (r != 0)
        return plan.stepFailure(Step::SetUp, r);
    r = tls->handshake();
    if (r != 0)
        return plan.stepFailure(Step::Handshake, r);
    return wxString();
}

ssize_t TlsStream::withoutSession()
{
    // This mode ignores closing_: the answer is -1 even after markClosing.
    if (missing_ == Missing::NotConnected) {
        errno = ENOTCONN;
        return -1;
    }
    if (closing_)
        return 0;
    lastError_ = MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
    return MBEDTLS_ERR_SSL_BAD_INPUT_DATA;
}

ssize_t TlsStream::read(void* buffer, std::size_t length)
{
    TlsClientSession* tls = session();
    if (!tls)
        return withoutSession();
    // The session counts in int, so a 3 GiB request moves at most 2147483647 bytes; callers must
    // loop over short results.
    const int r = tls->read(static_cast<unsigned char*>(buffer), std::min<std::size_t>(length, INT_MAX));
    // Zero is not copied, so a later success keeps the earlier error.
    if (tls->lastError() != 0)
        lastError_ = tls->lastError();
    return r;
}

ssize_t TlsStream::write(const void* buffer, std::size_t length)
{
    TlsClientSession* tls = session();
    if (!tls)
        return withoutSession();
    const int r = tls->write(static_cast<const unsigned char*>(buffer), std::min<std::size_t>(length, INT_MAX));
    if (tls->lastError() != 0)
        lastError_ = tls->lastError();
    return r;
}

TlsClientSession* TlsStream::markClosing()
{
    closing_ = true;
    TlsClientSession* tls = session();
    if (tls)
        tls->setClosing();
    return tls;
}

wxString TlsStream::peerCertificateInfo()
{
    // Under the lock: the shutdown may release the session meanwhile.
    std::lock_guard<std::mutex> lock(lock_);
    return session_ ? session_->peerCertificateInfo() : wxString();
}

void TlsStream::release()
{
    std::unique_ptr<TlsClientSession> released;
    {
        std::lock_guard<std::mutex> lock(lock_);
        released = std::move(session_);
    }
    released.reset();
    if (missing_ == Missing::NotConnected)
        lastError_ = 0;
}

std::string TlsStream::askKeyPassword(const std::function<bool()>& givenUp)
{
    wxString answer;
    if (!PasswordRequest::ask(getLocalizedString("GET_SSL_PASSWORD"), answer, givenUp))
        return std::string();
    // The limit applies to converted bytes, not characters: in a UTF-8 locale 40 two-byte letters
    // count as 80.
    const wxScopedCharBuffer text = answer.mb_str(wxConvLibc);
    if (!text.data() || text.length() > KeyPasswordCache::kMaxPasswordBytes)
        return std::string();
    return std::string(text.data(), text.length());
}
