#pragma once
// The Transport of a server reached through SkyReach: a reliable-UDP link
// (SkyReachLink) over the hole-punched UDP socket that the rendezvous made, with a TLS
// client on top when the transport is secure. Each send is one reliable packet, so the
// framed layer's header and data writes, and each TLS record, arrive as packets of
// their own and are read back with requests of exactly their sizes.
//
// Threads: owned by its Connection (see Transport). connect (and the TLS handshake)
// runs on the connect thread before the others use the transport; recv / sslRead on
// the receive thread, send / sslWrite on the send and ping threads, close on the
// shutdown thread while the others may be blocked (it makes them return), freeSSL and
// destruction once they ended. getPeerName and getPeerCertificateInfo on any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/socket.h>

#include "connection/TlsLink.h"
#include "connection/TlsStream.h"
#include "connection/Transport.h"
#include "lookup/SkyReachLink.h"

// What the rendezvous handed over for one path; the socket passes to the transport.
struct SkyReachPath {
    int socket = -1;
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    std::array<std::uint8_t, 32> localKey{};
    std::array<std::uint8_t, 32> peerKey{};
    std::array<std::uint8_t, 16> peerId{};
    std::uint8_t serverMode = 0; // 0: this side opens the link; otherwise it waits for the server
};

class SkyReachTransport : public Transport, private TlsLink {
public:
    // host and port: the server's numeric address as seen through the path; useTLS:
    // TLS over the link (a CA file is set). The transport owns path.socket from now on.
    SkyReachTransport(Application* application, const wxString& host, int port, bool useTLS, const SkyReachPath& path,
                      SkyReachLink::Settings linkSettings = SkyReachLink::Settings());
    ~SkyReachTransport() override;

    wxString getName() const override;
    bool isClosed() override;
    wxString connect() override;
    int close() override;
    ssize_t recv(void* buffer, std::size_t length) override;
    // more is ignored: every call is one packet.
    ssize_t send(const void* buffer, std::size_t length, bool more) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    std::uint8_t getServerMode() const { return serverMode_; }
    const std::array<std::uint8_t, 16>& getPeerId() const { return getTransportId(); }

protected:
    // Plain, every write is one packet; TLS records make a stream of their own.
    bool readsWholeWrites() const override { return !usesTLS(); }
    std::size_t nextWriteSize() override { return link_->nextPacketSize(); }

private:
    wxString connectSkyReachSSL();
    wxString peerIdText() const;
    wxString peerEndpointText(int& port) const;

    // The TLS session's byte stream: the link's packets, taken without waiting.
    int tlsLinkSend(const unsigned char* data, std::size_t length) override;
    int tlsLinkRecv(unsigned char* data, std::size_t length) override;
    int tlsLinkWait(bool forWrite, std::chrono::milliseconds timeout) override;

    std::unique_ptr<SkyReachLink> link_;
    std::uint8_t serverMode_;
    std::array<std::uint8_t, 32> localKey_;
    std::array<std::uint8_t, 32> peerKey_;

    std::atomic<bool> closing_{false};
    // Opened by connectSkyReachSSL, released by freeSSL once the other threads ended.
    TlsStream tls_{TlsStream::Missing::NotConnected};
};
