#pragma once
// The listener for servers that connect in: a lookup service whose worker
// thread listens on a TCP port (dual-stack on IPv6), accepts each server,
// wraps the accepted socket in a TCPTransport (with TLS as a client when the
// service says so) and announces it. ReverseLookupService (plain) and
// SSLReverseLookupService (TLS) differ only in their port setting, texts and
// TLS flag, which they hand to this class.
//
// Threads: created, started, stopped and deleted on the main thread; start
// and stop run under the base lock, and stop joins the listener while
// holding it (the listener never takes it). The listener thread reads
// settings, performs the TLS set-up of accepted sockets and queues
// EVENT_SERVER_FOUND; it notices a stop within one pass (1 s), also while a
// TLS set-up waits for its peer or for a key password.

#include "connection/LookupService.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <wx/string.h>

class ReverseListenerService : public LookupService {
public:
    struct Options {
        bool preferIPv6 = false; // "-p": listen on the first IPv6 candidate
        std::chrono::milliseconds passLength{1000};
        // TLS set-up of accepted sockets (TCPTransport::AcceptedTls).
        std::chrono::milliseconds tlsReadTimeout{5000};
        std::chrono::milliseconds tlsRepeatReadTimeout{1500};
    };

    // What tells the two listeners apart.
    struct Kind {
        const char* name;
        const char* description;
        const char* portKey;
        int defaultPort;
        bool useTLS;
        // The class name in "%s listening on port", "%s stopped" and the
        // set-up failure line.
        const char* className;
        // "" or "SSL " inside the resolver, select, accept, address and
        // TCP_NODELAY texts.
        const char* textPart;
    };

    ReverseListenerService(Application* application, const Kind& kind, const Options& options);
    ~ReverseListenerService() override;

    void start() override;
    void stop() override;
    void refresh() override;

    // True while the service counts as running (its thread may have ended).
    bool isRunning();
    const Kind& kind() const { return kind_; }

private:
    void lookupThreadRoutine();
    int setupTCPServer(); // the listening socket, or -1 (logged)
    void serveSockets(int listener);

    Kind kind_;
    Options options_;
};
