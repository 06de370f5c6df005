#include "lookup/SkyReachTransport.h"

#include "connection/KeyPasswordCache.h"
#include "connection/TlsClientSession.h"
#include "host/Application.h"
#include "lookup/SkyReachAddress.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <mbedtls/net_sockets.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>
#include <wx/log.h>

namespace {

constexpr std::size_t kErrorTextSize = 255;

// The key passwords of SkyReach paths, kept apart from the TCP transport's.
KeyPasswordCache& skyReachPasswordCache()
{
    // Built on first use and shared by the SkyReach transports of the process, so it outlives any
    // single connection.
    static KeyPasswordCache cache;
    return cache;
}

} // namespace

SkyReachTransport::SkyReachTransport(Application* application, const wxString& host, int port, bool useTLS,
                                     const SkyReachPath& path, SkyReachLink::Settings linkSettings)
    : Transport(application, host, port, useTLS),
      link_(std::make_unique<SkyReachLink>(path.socket, path.localAddress, path.peerAddress, linkSettings)),
      serverMode_(path.serverMode), localKey_(path.localKey), peerKey_(path.peerKey)
{
    useTlsStream(tls_);
    setTransportId(path.peerId);
}

SkyReachTransport::~SkyReachTransport()
{
    link_->close();
    tls_.release();
    mbedtls_platform_zeroize(localKey_.data(), localKey_.size());
    mbedtls_platform_zeroize(peerKey_.data(), peerKey_.size());
}

wxString SkyReachTransport::getName() const
{
    return "SkyReachTransport";
}

bool SkyReachTransport::isClosed()
{
    // Always: the connection manager gives every SkyReach transport a connect thread.
    return true;
}

wxString SkyReachTransport::peerIdText() const
{
    char text[30] = {};
    std::size_t size = sizeof text;
    // A failed encoding gives an empty text, so the error messages that use it can still be
    // formatted.
    if (!encodeBase58Id(text, size, getTransportId().data()))
        text[0] = 0;
    return wxString::FromUTF8(text);
}

wxString SkyReachTransport::peerEndpointText(int& port) const
{
    const auto* in = reinterpret_cast<const sockaddr_in*>(&link_->peerAddress());
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
    return wxString::FromAscii(text);
}

wxString SkyReachTransport::connect()
{
    char error[kErrorTextSize] = {};
    // Mode 0 passes true, so this side opens the link; any other value waits for the server. The
    // time-out text below is chosen by the same test.
    switch (link_->open(serverMode_ == 0)) {
    case SkyReachLink::OpenResult::Open:
        break;
    case SkyReachLink::OpenResult::HostFailed:
        // The converted text is a temporary that lives until the end of this statement, long
        // enough for snprintf. The cast is needed because a variadic call does not convert the
        // buffer object itself.
        std::snprintf(error, sizeof error, "Cannot start the SkyReach session to peer %s",
                      static_cast<const char*>(peerIdText().utf8_str()));
        return wxString::FromUTF8(error);
    case SkyReachLink::OpenResult::NoPeerSlot: {
        int port = 0;
        // Called in a statement of its own because it also fills port; as an argument beside port,
        // the order of evaluation would not be fixed.
        const wxString address = peerEndpointText(port);
        std::snprintf(error, sizeof error, "(Server Mode) Peer error while trying SkyReach at %s:%d",
                      static_cast<const char*>(address.utf8_str()), port);
        return wxString::FromUTF8(error);
    }
    case SkyReachLink::OpenResult::TimedOut:
        std::snprintf(error, sizeof error,
                      serverMode_ == 0 ? "(Server Mode) Connection to SkyReach peer %s timed out"
                                       : "(Client Mode) Connection to SkyReach peer %s timed out",
                      static_cast<const char*>(peerIdText().utf8_str()));
        return wxString::FromUTF8(error);
    }
    if (!link_->startService()) {
        // The link is already open at this point, so giving up has to end it.
        link_->close();
        return "Cannot start the SkyReach service thread";
    }
    if (usesTLS())
        return connectSkyReachSSL();
    return wxString();
}

int SkyReachTransport::close()
{
    // Also while the connect thread is still opening the link or shaking hands: both
    // give up once closing is set and the link has ended.
    if (!closing_.exchange(true)) {
        if (TlsClientSession* tls = tls_.markClosing())
            tls->sendCloseNotify();
    }
    // The end marker makes a blocked reader return 0; then the service thread ends.
    link_->close();
    return 0;
}

// ---------------------------------------------------------------- plain stream

ssize_t SkyReachTransport::recv(void* buffer, std::size_t length)
{
    return link_->recv(buffer, length);
}

ssize_t SkyReachTransport::send(const void* buffer, std::size_t length, bool)
{
    return link_->send(buffer, length);
}

int SkyReachTransport::getPeerName(sockaddr* address, socklen_t* length)
{
    constexpr socklen_t kAddressSize = 128;
    static_assert(sizeof(sockaddr_storage) == kAddressSize);
    // A buffer below 128 bytes is refused, not filled in part; on success the length is 128 even
    // for an IPv4 address.
    if (!address || !length || *length < kAddressSize)
        return -1;
    std::memcpy(address, &link_->peerAddress(), kAddressSize);
    *length = kAddressSize;
    return 0;
}

// ---------------------------------------------------------------- TLS stream

int SkyReachTransport::tlsLinkSend(const unsigned char* data, std::size_t length)
{
    const ssize_t r = link_->send(data, length);
    if (r > 0)
        return static_cast<int>(r);
    // Zero means the link has ended and is reported as a reset; a negative result is a failed
    // send.
    return r == 0 ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_SEND_FAILED;
}

int SkyReachTransport::tlsLinkRecv(unsigned char* data, std::size_t length)
{
    const ssize_t r = link_->recv(data, length, false);
    // Having no packet yet is no error: WANT_READ tells the session to wait through tlsLinkWait
    // and try again. A result of 0 is passed on below as the end of the stream.
    if (r == SkyReachLink::kWouldBlock)
        return MBEDTLS_ERR_SSL_WANT_READ;
    if (r >= 0)
        return static_cast<int>(r);
    return MBEDTLS_ERR_NET_RECV_FAILED;
}

int SkyReachTransport::tlsLinkWait(bool forWrite, std::chrono::milliseconds timeout)
{
    // Tested before waiting, so a handshake in progress gives up after close. Otherwise 1 means
    // ready and 0 means the time ran out.
    if (closing_)
        return forWrite ? MBEDTLS_ERR_NET_SEND_FAILED : MBEDTLS_ERR_NET_RECV_FAILED;
    // A send never has to wait: the link queues every packet at once.
    if (forWrite)
        return 1;
    return link_->waitReadable(timeout) ? 1 : 0;
}

wxString SkyReachTransport::connectSkyReachSSL()
{
    TlsStream::Plan plan;
    plan.preparation.application = getApplication();
    plan.preparation.host = getHost();
    plan.preparation.port = getPort();
    // Reached through rendezvous, not by address: per-host entries cannot match.
    plan.preparation.hostEntries = false;
    plan.preparation.peerText = "via SkyReach";
    plan.preparation.passwordCache = &skyReachPasswordCache();
    // Given up when the connection closes meanwhile: no answer is waited for then.
    plan.preparation.requestPassword = [this] { return TlsStream::askKeyPassword([this] { return closing_.load(); }); };
    // No time-outs over the link: it ends by itself when the peer goes away.
    plan.readTimeout = std::chrono::milliseconds(0);
    plan.repeatReadTimeout = std::chrono::milliseconds(0);
    plan.link = this;
    plan.made = [this] {
        return closing_ ? wxString("The SkyReach connection closed before its TLS set-up") : wxString();
    };
    plan.stepFailure = [](TlsStream::Step step, int code) {
        const char* text = "during SSL handshake";
        switch (step) {
        case TlsStream::Step::Seed:
            text = "calling ssl entropy seed";
            break;
        case TlsStream::Step::Configure:
            text = "setting ssl config defaults";
            break;
        case TlsStream::Step::SetUp:
            text = "calling ssl setup";
            break;
        case TlsStream::Step::Handshake:
            break;
        }
        return wxString::Format("SkyReach SSL Error -0x%04x %s when connecting, %s", TlsClientSession::codeNumber(code),
                                text, TlsClientSession::errorText(code));
    };
    const wxString failure = tls_.open(plan);
    if (!failure.empty())
        wxLogMessage("%s", failure);
    return failure;
}
