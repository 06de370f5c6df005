#pragma once
// The Transport of every server reached over TCP: a server the client
// connects to itself (constructed without a socket; connect resolves the host
// and tries every address with a time-out) or one that connected in to a
// reverse listener (constructed around the accepted socket, which the
// transport then owns). The same class carries TLS as a client; the TLS
// operations fail until the TLS client is in place.
//
// Threads: owned by its Connection (see Transport). connect runs on the
// connect thread before the others exist; recv on the receive thread, send
// on the send thread; close on the shutdown thread while recv and send may
// be blocked, and getPeerName on any thread. The socket is shut down first
// to wake blocked calls and closed only once no call is still using it, so
// no thread is ever left blocked on it or reading a reused descriptor.

#include "connection/Transport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct addrinfo;

class TCPTransport : public Transport {
public:
    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{7000};
    static constexpr std::chrono::milliseconds kDefaultNoBufferRetryDelay{333};
    // Receive attempts while the system reports ENOBUFS (15 waits between them).
    static constexpr int kNoBufferAttempts = 16;

    // socket: an accepted socket to take over, or -1 for a transport that is
    // connected later. With useTLS and a socket, the TLS client set-up runs
    // over that socket at once.
    TCPTransport(int socket, Application* application, const wxString& host, int port, bool useTLS);
    ~TCPTransport() override;

    wxString getName() const override;
    bool isClosed() override;
    wxString connect() override;
    int close() override;
    wxString getPeerCertificateInfo() override;
    void freeSSL() override;
    std::int32_t getLastSSLError() override;
    ssize_t recv(void* buffer, std::size_t length) override;
    ssize_t sslRead(void* buffer, std::size_t length) override;
    ssize_t send(const void* buffer, std::size_t length, bool more) override;
    ssize_t sslWrite(const void* buffer, std::size_t length) override;
    int getPeerName(sockaddr* address, socklen_t* length) override;

    // How long one address may take to accept the connection (7 s).
    void setConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
    // The wait between receive attempts while buffers are short (333 ms).
    void setNoBufferRetryDelay(std::chrono::milliseconds delay) { noBufferRetryDelay_ = delay; }
    // MSG_WAITALL, except on a system reporting version 5.1, where it is 0.
    int getReceiveFlags() const { return receiveFlags_; }

private:
    wxString connectNormal();
    int connectAddress(const addrinfo& address);
    wxString connectSSL();
    void setupPassedInSecureSocket();
    wxString tlsUnavailableText(const char* prefix) const;

    // The socket for one system call, or -1 when there is none or the
    // transport is closing; every successful acquire is paired with release.
    int acquireSocket();
    void releaseSocket();
    bool isClosing();

    std::mutex socketLock_;
    std::condition_variable socketIdle_; // users_ fell to 0, or closing_ was set
    int socket_ = -1;
    int users_ = 0;
    bool closing_ = false;

    // Written by the receive and the send thread alike.
    std::atomic<std::int32_t> lastSSLError_{0};
    int receiveFlags_;
    std::chrono::milliseconds connectTimeout_ = kDefaultConnectTimeout;
    std::chrono::milliseconds noBufferRetryDelay_ = kDefaultNoBufferRetryDelay;
};
