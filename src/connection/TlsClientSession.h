#pragma once
// The TLS client of a transport: the client certificate picked for the server
// from "/General/SSLClientCert", its key opened with a cached or requested
// password, the CA chain from "/General/SSLCAFile" that the server's
// certificate must verify against (its names are not compared with the
// host: servers are reached by address and carry certificates of the user's
// own CA), the handshake, and the reads and writes of the connection. The
// bytes travel over the owner's TlsLink; each transport holds its session
// in a TlsStream.
//
// Threads: prepared, set up and handshaken by one thread (the connect thread,
// or a reverse listener's thread) before any other uses it. Once connected,
// read (receive thread) and write (send thread) run at the same time and
// setClosing / sendCloseNotify may come from the shutdown thread;
// peerCertificateInfo from any thread. The library does not allow two
// threads in one TLS context at once, so every library call holds the
// session's lock, and the lock is never held while waiting for the network:
// after the handshake the link is used without waiting, and read and write
// wait for it between library calls.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <mutex>
#include <string>
#include <wx/string.h>

class Application;
class KeyPasswordCache;
class TlsLink;

class TlsClientSession {
public:
    static constexpr std::chrono::milliseconds kDefaultReadTimeout{5000};
    static constexpr std::chrono::milliseconds kDefaultRepeatReadTimeout{1500};
    // Password requests before a key that needs one is given up.
    static constexpr int kPasswordRequests = 3;
    static constexpr std::size_t kCertificateInfoSize = 1024;
    static constexpr std::size_t kPasswordBufferSize = 64;

    // What the preparation needs from its transport.
    struct Preparation {
        Application* application = nullptr; // the settings; none: every setting empty
        wxString host;                      // the server, for host-specific certificates
        int port = 0;
        // Whether "host:port|path" entries of "/General/SSLClientCert" apply
        // (not over SkyReach, where the server has no host and port).
        bool hostEntries = true;
        // How the failure texts name the server after "connecting ":
        // "to host:port" or "via SkyReach".
        wxString peerText;
        KeyPasswordCache* passwordCache = nullptr; // the transport kind's cache
        // Asks for the key password (blocking until answered); the empty text
        // when none came, or none that fits the password buffer.
        std::function<std::string()> requestPassword;
    };

    TlsClientSession();
    ~TlsClientSession();
    TlsClientSession(const TlsClientSession&) = delete;
    TlsClientSession& operator=(const TlsClientSession&) = delete;

    // Loads the client certificate and key (when one applies to this server)
    // and the CA chain. False with the reason in error (not logged here; the
    // password steps log their own lines).
    bool prepare(const Preparation& preparation, wxString& error);

    // Picks the certificate path for host and port from the setting: the
    // first "host:port|path" entry for this server (host ignoring case, and
    // only when hostEntries), else the first entry without "|". Logs the
    // path it picked; false when the setting names none.
    static bool selectClientCertificate(const wxString& setting, const wxString& host, int port, bool hostEntries,
                                        wxString& path);

    // The set-up steps; each answers the library's code (0 on success).
    int seedRandom();
    // Client, stream, default preset; verification required; the random
    // generator; the read time-out; the loaded certificate, key and CA chain.
    int configure(std::chrono::milliseconds readTimeout = kDefaultReadTimeout,
                  std::chrono::milliseconds repeatReadTimeout = kDefaultRepeatReadTimeout);
    // Binds the session to the link it talks through; link must outlive it.
    int setUp(TlsLink* link);
    // Runs the handshake to its end (waiting on the link as it goes).
    int handshake();
    bool isConnected() const { return connected_; }

    // Bytes read (written); 0 once closing; a negative library code on
    // failure, kept as the last error. A session that never connected fails
    // with the code that stopped its set-up.
    int read(unsigned char* buffer, std::size_t length);
    int write(const unsigned char* buffer, std::size_t length);
    // Makes reads and writes give up; they return 0 from then on.
    void setClosing() { closing_ = true; }
    bool isClosing() const { return closing_; }
    // Tells the server that the session ends (while the link lets it).
    void sendCloseNotify();
    std::int32_t lastError() const { return lastError_; }

    // One line describing the server's certificate; empty before the
    // handshake or without a certificate.
    wxString peerCertificateInfo();

    // The library's text for a code (at most 255 bytes).
    static wxString errorText(int code);
    // The code as printed behind "-0x": its absolute value.
    static unsigned codeNumber(int code)
    {
        return code < 0 ? 0u - static_cast<unsigned>(code) : static_cast<unsigned>(code);
    }

private:
    enum class KeyResult { Opened, Failed };
    KeyResult openClientKey(const Preparation& preparation, const wxString& path, wxString& error);

    // The retry loop of read and write: calls the library under the lock,
    // waits on the link outside it while the library wants the network, and
    // keeps the last error. retryAfterTimeout: a time-out calls again.
    template <typename LibraryCall> int transfer(LibraryCall call, bool retryAfterTimeout);

    static int bioSend(void* context, const unsigned char* data, std::size_t length);
    static int bioRecv(void* context, unsigned char* data, std::size_t length);
    static int bioRecvTimeout(void* context, unsigned char* data, std::size_t length, std::uint32_t timeout);

    mbedtls_ssl_context ssl_;
    mbedtls_ssl_config conf_;
    mbedtls_x509_crt clientChain_;
    mbedtls_pk_context clientKey_;
    mbedtls_x509_crt caChain_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    bool haveClientCertificate_ = false;

    TlsLink* link_ = nullptr;
    std::mutex lock_;      // every call into the library with ssl_
    std::mutex writeLock_; // one writer at a time (a write may be resumed)
    // True during the handshake: the link calls then wait for the network.
    std::atomic<bool> waitInIo_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> closing_{false};
    std::atomic<std::int32_t> lastError_{0};
    std::atomic<int> setupError_{MBEDTLS_ERR_SSL_BAD_INPUT_DATA};
    std::atomic<long> readTimeoutMs_{kDefaultReadTimeout.count()};
    std::chrono::milliseconds repeatReadTimeout_ = kDefaultRepeatReadTimeout;
};
