#pragma once
// The TLS client stream of one transport: the session (TlsClientSession) it
// makes, sets up in one fixed order over the transport's TlsLink, reads and
// writes through, and releases; the last library error of its reads and
// writes. The TCP transport and the rendezvous transport both use it, so the
// set-up steps exist once.
//
// Threads: open runs on the connect thread (or a reverse listener's thread)
// before the others use the stream. Then read (receive thread) and write
// (send thread) run at the same time, markClosing may come from the shutdown
// thread, and peerCertificateInfo and lastError from any thread; release once
// the others have ended. The session pointer is guarded by a lock, the
// session guards itself.

#include "connection/TlsClientSession.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <wx/string.h>

class TlsLink;

class TlsStream {
public:
    // How reads and writes answer while there is no session.
    enum class Missing {
        // The library's bad-input code (0 once closing); the last error is
        // kept after the session is released.
        LibraryError,
        // -1 with ENOTCONN, as an unconnected socket; the last error goes
        // with the session.
        NotConnected,
    };

    // The set-up steps, in their order, as a failure names them.
    enum class Step { Seed, Configure, SetUp, Handshake };

    struct Plan {
        TlsClientSession::Preparation preparation;
        std::chrono::milliseconds readTimeout = TlsClientSession::kDefaultReadTimeout;
        std::chrono::milliseconds repeatReadTimeout = TlsClientSession::kDefaultRepeatReadTimeout;
        TlsLink* link = nullptr; // must outlive the session
        // Each may stop the set-up with a failure text: made runs once the
        // session exists, before the certificates are loaded; seeded runs
        // after the random seed, before the configuration (a transport
        // brings its socket in there).
        std::function<wxString()> made;
        std::function<wxString()> seeded;
        // The failure text of a step that answered code.
        std::function<wxString(Step step, int code)> stepFailure;
    };

    explicit TlsStream(Missing missing);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Makes a new session and runs the set-up to the end of the handshake;
    // "" on success, otherwise the failure text (not logged here).
    wxString open(const Plan& plan);

    // Bytes read (written); 0 once closing; < 0 a library code, or -1 with
    // errno (see Missing) without a session.
    ssize_t read(void* buffer, std::size_t length);
    ssize_t write(const void* buffer, std::size_t length);
    std::int32_t lastError() const { return lastError_; }

    // Makes reads and writes give up and answers the session, if any, for
    // the close notification that follows.
    TlsClientSession* markClosing();
    wxString peerCertificateInfo();
    // Drops the session (outside the lock, so no other thread waits on its
    // clean-up).
    void release();

    // Asks for the client key's password and waits for the answer, given up
    // when givenUp turns true; empty when none came or it does not fit.
    static std::string askKeyPassword(const std::function<bool()>& givenUp);

private:
    TlsClientSession* session();
    // The answer of read and write while there is no session.
    ssize_t withoutSession();

    const Missing missing_;
    std::mutex lock_;
    std::unique_ptr<TlsClientSession> session_;
    std::atomic<bool> closing_{false};
    std::atomic<std::int32_t> lastError_{0};
};
