#pragma once
// A USB server stand-in that speaks the wire protocol over loopback TCP with
// its own codec (FakeCodec, FakeLayouts): it listens on one or more loopback
// addresses (IPv4 and IPv6, one port), accepts clients, reads every frame
// they send, records each message and dispatches it through a table of
// handlers by message type that tests may override. The default handlers
// answer MSG_LOGIN with the configured hello, MSG_CLIENT_READY with the
// configured device records and MSG_PING with MSG_PING_ACK. On demand it
// misbehaves: garbage bytes, an oversize frame header or a truncated hello in
// place of the hello, or silence (it records but never sends).
//
// Threads: the owning test thread calls start, stop and the query and send
// functions; an accept thread and one reader thread per client run inside.
// Handlers run on the reader thread of their session. Every public function
// is thread-safe; the wait functions block until their condition holds or
// the time-out passes.

#include "support/FakeCodec.h"
#include "support/FakeFrameDecoder.h"
#include "support/FakeLayouts.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

class FakeServer {
public:
    enum class Misbehaviour {
        None,
        Garbage,        // answers the login with garbage bytes
        OversizeFrame,  // answers the login with a frame header announcing 52,428,801 bytes
        TruncatedHello, // answers the login with half a hello frame, then ends its sending side
        Silence,        // records what arrives, never sends anything
    };

    struct Options {
        // Numeric loopback addresses, all bound to the same port.
        std::vector<std::string> addresses{"127.0.0.1"};
        std::uint16_t port = 0; // 0: any free port
        FakeHello hello;
        std::vector<FakeDevice> devices;
        bool answerPings = true;
        FakeCodec::Compression compression = FakeCodec::Compression::Auto;
        std::uint32_t compressionLimit = FakeCodec::kDefaultCompressionLimit;
        Misbehaviour misbehaviour = Misbehaviour::None;
        std::vector<std::uint8_t> garbage; // Garbage's bytes; a fixed pattern when empty
        // Received messages with longer payloads are kept without their bytes, so
        // that a benchmark moving gigabytes does not keep them all.
        std::size_t recordPayloadsUpTo = SIZE_MAX;
    };

    struct Received {
        int session = 0;
        FakeMessage message;
        bool compressed = false;         // the frame carried an LZ4 block
        std::vector<std::uint8_t> bytes; // the message as decoded from its frame
    };

    // One accepted client. Handlers get it by reference; it stays valid
    // until the server stops.
    class Session {
    public:
        int id() const { return id_; }
        // Frames the message with the server's compression settings and
        // writes it; false when the write failed.
        bool send(const FakeMessage& message);
        bool sendBytes(std::span<const std::uint8_t> bytes);
        // Ends the sending side only (the client sees the end of the stream).
        void shutdownWrite();
        // Ends the connection; the reader thread then finishes.
        void close();
        bool ended() const;

    private:
        friend class FakeServer;
        Session(FakeServer& server, int id, int fd) : server_(server), id_(id), fd_(fd) {}
        FakeServer& server_;
        const int id_;
        const int fd_;
        std::mutex writeLock_;
        std::thread reader_;
        bool fdClosed_ = false; // guarded by writeLock_
        bool ended_ = false;    // guarded by the server's lock
    };

    using Handler = std::function<void(Session&, const FakeMessage&)>;

    FakeServer();
    explicit FakeServer(Options options);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Binds and listens on every address; false (see lastError) on failure.
    bool start();
    // Stops accepting, ends every session and joins every thread. Repeatable.
    void stop();
    std::uint16_t port() const { return port_; }
    const Options& options() const { return options_; }
    std::string lastError() const;

    // The handler table. A null handler leaves a type unanswered.
    void setHandler(std::uint8_t type, Handler handler);
    Handler handler(std::uint8_t type) const;
    // Called for every received message (before its handler), on the
    // session's reader thread.
    void setObserver(std::function<void(const Received&)> observer);

    // Sends to one session (false when it is gone or the write failed).
    bool send(int session, const FakeMessage& message);
    bool sendBytes(int session, std::span<const std::uint8_t> bytes);
    bool sendHello(int session);
    bool sendDevices(int session);
    bool sendServerPing(int session);
    void closeSession(int session);

    // Everything received so far, in order of arrival.
    std::vector<Received> received() const;
    std::size_t count(std::uint8_t type) const;
    // The index-th message of the type (0: the first), waiting for it.
    std::optional<Received> waitFor(std::uint8_t type, std::chrono::milliseconds timeout, std::size_t index = 0);
    // Waits until at least n sessions were accepted; their ids are 1, 2, ...
    bool waitForSessions(std::size_t n, std::chrono::milliseconds timeout);
    // Waits until the session's client has closed (or the session ended).
    bool waitForSessionEnd(int session, std::chrono::milliseconds timeout);
    // Stream errors of the sessions (bad frames from the client).
    std::vector<std::string> streamErrors() const;

    // The built-in handlers, for tests that wrap one.
    void handleLogin(Session& session, const FakeMessage& message);
    void handleClientReady(Session& session, const FakeMessage& message);
    void handlePing(Session& session, const FakeMessage& message);

private:
    bool listenOn(const std::string& address);
    void acceptThreadRoutine();
    void readerThreadRoutine(Session* session);
    void record(Session& session, FakeFrameDecoder::Frame& frame);
    std::shared_ptr<Session> findSession(int id) const;
    void setError(const std::string& text);

    Options options_;
    std::uint16_t port_ = 0;
    std::vector<int> listeners_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::thread acceptThread_;
    bool running_ = false; // owner thread only

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Session>> sessions_;
    std::vector<Received> received_;
    std::vector<std::string> streamErrors_;
    std::array<Handler, 256> handlers_;
    std::function<void(const Received&)> observer_;
    std::string lastError_;
};
