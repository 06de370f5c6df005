#pragma once
// A server that connects in, made of two outgoing TCP connections joined
// together: one to a service that plays the server (the fake USB server, or
// a TLS server in front of it) and one to the client's reverse listener.
// Bytes are copied both ways until both directions have ended; an end on one
// side is passed on as a half close. The relay's side towards the listener
// can be bound to a chosen local address (to come in from an IPv6 or an
// extra loopback address).
// Owned by one test thread; the copying runs on a thread of its own.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class TcpRelay {
public:
    TcpRelay() = default;
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // Connects to the service, then to the listener (retrying a refused
    // connect until the time-out, for a listener that is still starting),
    // and starts copying. False (see lastError) when a connect failed.
    bool start(const std::string& serviceHost, std::uint16_t servicePort, const std::string& listenerHost,
               std::uint16_t listenerPort, const std::string& localAddress = std::string(),
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Ends both connections and joins the copier.
    void stop();
    // Waits until both directions have ended by themselves.
    bool waitForEnd(std::chrono::milliseconds timeout);
    const std::string& lastError() const { return lastError_; }

    // Connects to host and port, from localAddress when given; -1 on failure.
    static int connectTo(const std::string& host, std::uint16_t port, const std::string& localAddress,
                         std::string& error);

private:
    void copyThreadRoutine();

    int service_ = -1;
    int listener_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread copier_;
    std::string lastError_;
    struct EndSignal;
    EndSignal* end_ = nullptr; // the copier's end, with its lock and condition
};
