#pragma once
// The USB server's end of a SkyReach path, for tests: a plain ENet host with one peer
// over a UDP socket it is given (the punched one), optionally a TLS server over that
// link, relaying the byte stream to and from a TCP endpoint (the fake server). Written
// apart from the client's link: one thread, no host lock, its own TLS server. Toward
// the client it keeps the boundaries a SkyReach transport reads by: each frame header
// and each frame's data leave as a packet (or TLS record) of their own.
//
// Threads: the owning thread calls start, the waits and stop; one relay thread owns the
// ENet host, the TLS context and both sockets. Every public function is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

class SkyReachTestPeer {
public:
    struct Options {
        bool initiate = false; // connect to the client (else wait for it to connect)
        std::string certFile;  // TLS server certificate and key; empty: no TLS
        std::string keyFile;
        std::string relayHost = "127.0.0.1";
        std::uint16_t relayPort = 0; // the TCP endpoint the stream goes to
        std::uint32_t mtu = 900;
        // Keeps the link up but drops every packet the client sends (a peer
        // that never answers TLS); onDropped sees each one's length.
        bool silent = false;
        std::function<void(std::size_t)> onDropped;
    };

    // Takes ownership of socket; client is where the client's end of the path is.
    SkyReachTestPeer(int socket, const sockaddr_in& client, Options options);
    ~SkyReachTestPeer();
    SkyReachTestPeer(const SkyReachTestPeer&) = delete;
    SkyReachTestPeer& operator=(const SkyReachTestPeer&) = delete;

    bool start();
    // The link is connected (and with TLS the handshake is done).
    bool waitOpen(std::chrono::milliseconds timeout);
    // The link has ended (the client went away or disconnect was asked for).
    bool waitEnded(std::chrono::milliseconds timeout);
    // Disconnects the ENet peer at once, as a server that goes away.
    void disconnect();
    void stop();
    std::vector<std::string> errors();

    // A CA and a server certificate signed by it, made with openssl into dir:
    // ca.pem, server.pem, server.key. False when openssl failed.
    static bool makeCertificates(const std::string& dir);

private:
    void relayThreadRoutine();

    int socket_;
    sockaddr_in client_;
    Options options_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread thread_;

    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    bool ended_ = false;
    bool stopRequested_ = false;
    bool disconnectRequested_ = false;
    std::vector<std::string> errors_;
};
