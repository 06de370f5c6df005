#pragma once
// The rendezvous engine: one RendezvousSession record per attempt and plain functions
// over it, with a table of callbacks through which its owner (the SkyReach lookup
// service) turns the engine's results into thread events.
//
// Threads: the owner creates the record, fills it in, starts rendezvousSessionThread
// (or runs runRendezvousAttempt) and joins it; the session thread starts and joins the
// send, receive and keep-alive threads of each registration. While the session thread
// runs, other threads may only set stopRequested, push onto the queue
// (pushMessage / requestRendezvousStop) and, from the registered callback,
// queueRendezvousConnect. The atomic flags are read by every thread; the peer data,
// punchAnswered and serverMode belong to the receive thread until it has been joined.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/BoundedQueue.h"
#include "lookup/RendezvousMessage.h"

// Time-outs and intervals; the defaults are the protocol's.
struct RendezvousTimings {
    std::chrono::milliseconds receiveTimeout{1000};     // SO_RCVTIMEO of the socket; each registration answer
    std::chrono::milliseconds keepaliveInterval{10000}; // loss is declared at 1.5 times this
    std::chrono::milliseconds sleepStep{500};           // granularity of every wait that watches the flags
    std::chrono::milliseconds retryDelay{10000};        // between failed registrations
    std::chrono::milliseconds attemptTimeout{7000};     // runRendezvousAttempt's limit
};

// What the connection-available callback receives. The callee owns the socket from
// then on and must copy the rest, which the session clears right after the call.
struct RendezvousPath {
    int socket = -1;
    sockaddr_storage peerAddress{};  // where the peer's punch or punch reply came from
    sockaddr_storage localAddress{}; // the socket's own address when the path was made
    SkyReachId peerId{};
    std::string peerName;
    RendezvousKey ownKey{};
    RendezvousKey peerKey{};
    std::uint8_t serverMode = 0; // 1: wait for the peer to open the session; 0: open it
};

// Filled in by the owner before the session thread starts; any may be null.
struct RendezvousCallbacks {
    void (*log)(const char* text, void* userData) = nullptr;
    void (*wrongPin)(const SkyReachId& peerId, const SkyReachPin& peerPin, void* userData) = nullptr;
    void (*registered)(void* userData) = nullptr;
    void (*sessionEnded)(void* userData) = nullptr;
    void (*connectionAvailable)(const RendezvousPath& path, void* userData) = nullptr;
    const char* (*name)(void* userData) = nullptr;
    void (*registrationResult)(void* userData, const RendezvousReserved& reserved, std::uint8_t result) = nullptr;
    // The local IPv4 addresses to register from; null means the system's interface list.
    // Either list is filtered the same way (127.0.0.1 dropped, at most 8 kept).
    std::vector<in_addr> (*localAddresses)(void* userData) = nullptr;
};

// One queued message: the plain bytes, where they go and the key to encrypt them with.
// The thread that dequeues it owns and frees it.
struct QueuedRendezvousMessage {
    RendezvousBytes plain{};
    sockaddr_storage destination{};
    RendezvousKey key{};
    ~QueuedRendezvousMessage();
};

// No bound: the receive thread queues replies and may not wait on the
// sender, and no entry may be lost (the end entry stops the send thread).
using RendezvousQueue = BoundedQueue<std::unique_ptr<QueuedRendezvousMessage>, Unweighed>;

struct RendezvousSession {
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> confirmationSent{false};
    std::atomic<bool> peerConfirmed{false};
    std::uint8_t mode = 0;
    RendezvousTimings timings;
    void* userData = nullptr; // not owned
    RendezvousCallbacks callbacks;
    SkyReachId ownId{};
    SkyReachPin ownPin{};
    RendezvousReserved reserved{};
    std::unique_ptr<RendezvousQueue> queue;
    int socket = -1;
    sockaddr_storage serverAddress{};
    std::uint32_t sessionToken = 0;
    bool punchAnswered = false;
    // Set when this side has queued a punch reply: a punch reply that arrives after
    // that means the two replies crossed, whether or not ours has left yet.
    bool replyQueued = false;
    std::uint8_t serverMode = 0;
    sockaddr_storage peerAddress{};
    sockaddr_storage localAddress{};
    RendezvousName peerName{};
    SkyReachId peerId{};
    RendezvousKey peerKey{};
    RendezvousKey ownKey{};
    std::atomic<std::int64_t> lastAnswerMs{0}; // steady clock, milliseconds
    std::string serverHost;                    // at most 254 bytes
    std::string serverPort;                    // at most 8 bytes, decimal
};

constexpr std::size_t kRendezvousMaxHostText = 254;
constexpr std::size_t kRendezvousMaxPortText = 8;

std::unique_ptr<RendezvousQueue> createMessageQueue();
// Appends a message, or an end entry for the send thread when message is null.
void pushMessage(RendezvousQueue& queue, std::unique_ptr<QueuedRendezvousMessage> message);
void flushMessageQueue(RendezvousQueue& queue);

// Formats printf-style into 1024 bytes (longer texts are cut to 1023 characters) and
// hands the text to the log callback. Outside texts go in as "%s" arguments only.
void rendezvousLog(const RendezvousSession& session, const char* format, ...) __attribute__((format(printf, 2, 3)));

// "a.b.c.d:port" for an IPv4 address, "[v6]:port" for IPv6, "(unknown)" otherwise.
std::string rendezvousAddressText(const sockaddr_storage& address);

// Queues RDV_CONNECT (session token, peer id, peer pin) for the rendezvous
// server, under our own key. For the owner's registered callback.
void queueRendezvousConnect(RendezvousSession& session, const SkyReachId& peerId, const SkyReachPin& peerPin);

// The keep-alive loss rule: the registration counts as lost once the last answer is
// 1.5 keep-alive intervals old or older.
bool rendezvousAnswerOverdue(std::int64_t sinceLastAnswerMs, std::chrono::milliseconds keepaliveInterval);

// Sets stopRequested and pushes an end entry for the send thread.
void requestRendezvousStop(RendezvousSession& session);

void rendezvousSessionThread(RendezvousSession* session);
void rendezvousSendThread(RendezvousSession* session);
void rendezvousReceiveThread(RendezvousSession* session);
void rendezvousKeepaliveThread(RendezvousSession* session);

// The receive thread's handling of one datagram of `length` bytes from `from`; `data`
// holds min(length, 90) bytes. Anything but 90 bytes is dropped and logged.
void handleRendezvousDatagram(RendezvousSession& session, const std::uint8_t* data, std::size_t length,
                              const sockaddr_storage& from);

// One attempt: starts the session thread, waits up to timings.attemptTimeout (in
// sleepStep steps) until `done` (set by the owner's session-ended callback) or
// `ownerStop` is set, stops the session when it is not done, joins the session thread
// and flushes the queue. Returns whether done was set before the attempt's end.
bool runRendezvousAttempt(RendezvousSession& session, const std::atomic<bool>& done,
                          const std::atomic<bool>* ownerStop);

// Milliseconds of the steady clock, the time base of lastAnswerMs.
std::int64_t rendezvousNowMs();

// True when both hold the same IPv4 (or IPv6) address and port.
bool sameRendezvousAddress(const sockaddr_storage& a, const sockaddr_storage& b);
