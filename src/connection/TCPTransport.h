#pragma once
// The Transport of every server reached over TCP: a server the client
// connects to itself (constructed without a socket; connect resolves the host
// and tries every address with a time-out) or one that connected in to a
// reverse listener (constructed around the accepted socket, which the
// transport then owns). The same class carries TLS as a client
// (a TlsStream over this transport's socket): connect then resolves and
// connects with a time-out and runs the handshake, and an accepted socket is
// wrapped at construction, on the thread that accepted it.
//
// Threads: owned by its Connection (see Transport). connect runs on the
// connect thread before the others exist; recv on the receive thread, send
// on the send thread; close on the shutdown thread while recv and send may
// be blocked, and getPeerName and getPeerCertificateInfo on any thread;
// freeSSL on the shutdown thread once the others have ended. With TLS, close
// first makes blocked TLS reads and writes give up. The socket is shut down first
// to wake blocked calls and closed only once no call is still using it, so
// no thread is ever left blocked on it or reading a reused descriptor.

#include "connection/TlsLink.h"
#include "connection/TlsStream.h"
#include "connection/Transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mbedtls/net_sockets.h>
#include <memory>
#include <mutex>
#include <string>

class TCPTransport : public Transport, private TlsLink {
public:
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{7000};
    static constexpr std::chrono::milliseconds kDefaultTlsReadTimeout{5000};
    static constexpr std::chrono::milliseconds kDefaultTlsRepeatReadTimeout{1500};
    static constexpr std::chrono::milliseconds kDefaultNoBufferRetryDelay{333};
    // Receive attempts while the system reports ENOBUFS (15 waits between them).
    static constexpr int kNoBufferAttempts = 16;

    // socket: an accepted socket to take over, or -1 for a transport that is
    // connected later. With useTLS and a socket, the TLS client set-up runs
    // over that socket at once.
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool useTLS);

    // How the TLS set-up of an accepted socket runs.
    struct AcceptedTls {
        // When it turns true the set-up gives up at once (its listener is
        // being stopped on the main thread, which then cannot answer a key
        // password request or wait for a slow handshake).
        const std::atomic<bool>* abandon = nullptr;
        std::chrono::milliseconds readTimeout = kDefaultTlsReadTimeout;
        std::chrono::milliseconds repeatReadTimeout = kDefaultTlsRepeatReadTimeout;
    };
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool useTLS,
                 const AcceptedTls& acceptedTls);
    ~TCPTransport() override;

    wxString getName() const override;
    bool isClosed() override;
    wxString connect() override;
    int close() override;
    // Also releases connect's own TLS socket.
    void freeSSL() override;
    ssize_t recv(void* buffer, std::size_t length) override;
    ssize_t send(const void* buffer, std::size_t length, bool more) override;
    ssize_t sendTwo(const void* first, std::size_t firstLength, const void* second, std::size_t secondLength,
                    bool more) override;
    // The socket's send buffer holds, besides what is not yet acknowledged,
    // room for the bytes with a wide margin (the buffer also counts overhead).
    bool hasRoomFor(std::size_t bytes) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // How long one address may take to accept the connection (7 s).
    void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
    // The TLS read time-out of connect's handshake and of the reads (5 s),
    // and the one used once the handshake had to repeat a step (1.5 s).
    void setTlsReadTimeouts(std::chrono::milliseconds readTimeout, std::chrono::milliseconds repeatReadTimeout)
    {
        tlsReadTimeout_ = readTimeout;
        tlsRepeatReadTimeout_ = repeatReadTimeout;
    }
    // The wait between receive attempts while buffers are short (333 ms).
    void setNoBufferRetryDelay(std::chrono::milliseconds delay) { noBufferRetryDelay_ = delay; }
    // MSG_WAITALL, except on a system reporting version 5.1, where it is 0.
    int getReceiveFlags() const { return receiveFlags_; }

protected:
    ssize_t recvAvailable(void* buffer, std::size_t length) override;
    bool readsAhead() const override { return true; }

private:
    // recv with these flags, retried while the system has no buffers.
    ssize_t receive(void* buffer, std::size_t length, int flags);
    wxString connectNormal();

    // TLS client (see TlsStream).
    wxString connectSSL();
    void setupPassedInSecureSocket();
    // The TLS set-up of either: failure texts start with prefix; bringSocket
    // makes the stream's socket ready once the random generator is seeded.
    wxString openTls(const wxString& prefix, std::function<wxString()> bringSocket);
    wxString tlsStepFailure(const wxString& prefix, const char* step, int code) const;
    bool tlsGivenUp();

    int tlsLinkSend(const unsigned char* data, std::size_t length) override;
    int tlsLinkRecv(unsigned char* data, std::size_t length) override;
    int tlsLinkWait(bool forWrite, std::chrono::milliseconds timeout) override;

    // The socket of the byte stream (the TLS stream's with useTLS) for one
    // system call, or -1 when there is none, it has been shut down, or (for
    // the plain operations, not forTls) the transport is closing; every
    // successful acquire is paired with release.
    int acquireSocket(bool forTls = false);
    void releaseSocket();
    bool isClosing();

    std::mutex socketLock_;
    std::condition_variable socketIdle_; // users_ fell to 0, or closing_ was set
    int socket_ = -1;
    // The TLS stream's socket: connect's, or the accepted socket_ itself.
    mbedtls_net_context net_;
    int users_ = 0;
    bool closing_ = false;
    bool shutDown_ = false; // the stream's socket has been shut down by close

    TlsStream tls_{TlsStream::Missing::LibraryError};
    const std::atomic<bool>* abandon_ = nullptr;
    std::chrono::milliseconds tlsReadTimeout_ = kDefaultTlsReadTimeout;
    std::chrono::milliseconds tlsRepeatReadTimeout_ = kDefaultTlsRepeatReadTimeout;

    int receiveFlags_;
    std::chrono::milliseconds connectTimeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds noBufferRetryDelay_ = kDefaultNoBufferRetryDelay;
};
