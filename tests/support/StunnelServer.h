#pragma once
// A real TLS server for tests: stunnel in server mode, accepting TLS on one
// port and passing the plain bytes on to a TCP service behind it (the fake
// USB server). Optionally it requires a client certificate signed by a given
// CA. The configuration and stunnel's log live in a directory of the
// object's own (removed when it is destroyed) or in one the test names (for
// a sandboxed stunnel); start waits until stunnel reports its port bound.
// Owned by one test thread; not thread-safe.

#include "support/Subprocess.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StunnelServer {
public:
    struct Options {
        std::string cert;         // the server's certificate
        std::string key;          // and its key
        std::string clientCaFile; // not empty: a client certificate is required and verified against it
        std::string acceptHost = "127.0.0.1";
        std::uint16_t acceptPort = 0; // 0: a free port picked here
        std::string connectHost = "127.0.0.1";
        std::uint16_t connectPort = 0;
        // A command prefix to run stunnel through (a sandbox's nsenter), or none.
        std::function<std::vector<std::string>(const std::vector<std::string>&)> wrap;
        std::string dir; // for the configuration and the log; empty: a temporary one
    };

    explicit StunnelServer(Options options);
    ~StunnelServer();
    StunnelServer(const StunnelServer&) = delete;
    StunnelServer& operator=(const StunnelServer&) = delete;

    static bool available();

    // Starts stunnel and waits until its port is bound; false (see
    // lastError) when it did not come up.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    std::string log() const;
    const std::string& lastError() const { return lastError_; }
    // Waits until stunnel's log holds text (a handshake failure, say).
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    Options options_;
    std::string dir_;
    bool ownDir_ = false;
    std::uint16_t port_ = 0;
    std::unique_ptr<Subprocess> process_;
    std::string lastError_;
};
