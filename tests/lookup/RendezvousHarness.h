#pragma once
// Test harness around one rendezvous session: fills the record with short time-outs
// and loopback addresses, records every callback, and runs the session thread or a
// whole attempt on a thread of its own. Owned by the test thread; the callbacks run
// on the engine's threads and only touch the recorded state under its lock.

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lookup/RendezvousSession.h"
#include "lookup/SharedRandom.h"
#include "support/Hex.h"

inline in_addr ipv4(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Expects an IPv4 address and returns the port in host order.
inline std::uint16_t portOf(const sockaddr_storage& a)
{
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

// The session holds a pointer to this object and the thread captures it, so it has to stay in
// place and outlive the thread.
class RendezvousHarness {
public:
    RendezvousSession session;

    // What the callbacks saw, under mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> logs;
    // One entry per registration answer, in order of arrival: the reserved bytes and the result, 1
    // for accepted and 0 for refused.
    std::vector<std::pair<RendezvousReserved, std::uint8_t>> results;
    int registeredCount = 0;
    int endedCount = 0;
    int localListCalls = 0;
    // Once filled, its socket belongs to the harness, and the destructor closes it.
    std::optional<RendezvousPath> path;
    std::vector<std::pair<SkyReachId, SkyReachPin>> wrongPins;

    // Set before starting.
    std::vector<in_addr> locals{ipv4("127.0.0.3")};
    // The engine's thread reads this and the two fields after it without the lock, which is why
    // they must not change after the start.
    bool connectOnRegister = false;
    SkyReachId peerId{};
    SkyReachPin peerPin{};
    bool stopWhenEnded = true; // as the lookup service does
    std::string name = "client";

    std::atomic<bool> done{false};
    std::atomic<bool> ownerStop{false};
    std::atomic<bool> attemptDone{false};
    // Set after attemptDone, so whoever sees it true can also read the attempt's result.
    std::atomic<bool> attemptReturned{false};

    explicit RendezvousHarness(int serverPort)
    {
        session.mode = 0;
        session.userData = this;
        session.queue = createMessageQueue();
        session.serverHost = "127.0.0.2";
        session.serverPort = std::to_string(serverPort);
        // The receive time-out stays at its default: shorter ones could expire under load
        // before the test server answers.
        session.timings.sleepStep = std::chrono::milliseconds(20);
        session.timings.retryDelay = std::chrono::milliseconds(200);
        // A random id keeps sessions apart when several harnesses register with the same server in
        // one test.
        SharedRandom::instance().random(session.ownId.data(), session.ownId.size());
        session.ownPin = {0x0a, 0x0b, 0x0c, 0x0d};
        session.callbacks.log = &RendezvousHarness::onLog;
        session.callbacks.wrongPin = &RendezvousHarness::onWrongPin;
        session.callbacks.registered = &RendezvousHarness::onRegistered;
        session.callbacks.sessionEnded = &RendezvousHarness::onSessionEnded;
        session.callbacks.connectionAvailable = &RendezvousHarness::onConnectionAvailable;
        session.callbacks.name = &RendezvousHarness::onName;
        session.callbacks.registrationResult = &RendezvousHarness::onRegistrationResult;
        session.callbacks.localAddresses = &RendezvousHarness::onLocalAddresses;
    }

    ~RendezvousHarness()
    {
        // Joins first: until then the thread may still use the members or fill in the path.
        stop();
        if (path && path->socket >= 0)
            ::close(path->socket);
    }

    std::string ownIdHex() const { return hexOf(session.ownId); }

    // Runs the bare session thread.
    void startSession()
    {
        thread_ = std::thread([this] { rendezvousSessionThread(&session); });
    }

    // Runs one attempt as the lookup service does.
    void startAttempt()
    {
        thread_ = std::thread([this] {
            attemptDone = runRendezvousAttempt(session, done, &ownerStop);
            attemptReturned = true;
            changed.notify_all();
        });
    }

    void stop()
    {
        // True before any start and after a join, so stop() can be called twice or followed by the
        // destructor.
        if (!thread_.joinable())
            return;
        // Both signals are given because stop() does not know which start was used: ownerStop
        // reaches only an attempt, the stop request reaches the session itself.
        ownerStop = true;
        requestRendezvousStop(session);
        thread_.join();
    }

    // Joins the thread once it ends by itself (an attempt that finished).
    bool joinWithin(std::chrono::milliseconds timeout)
    {
        // Works only after startAttempt, since a bare session never sets this flag. On a time-out
        // the thread is left running for stop() or the destructor to join.
        if (!waitUntil([this] { return attemptReturned.load(); }, timeout))
            return false;
        thread_.join();
        return true;
    }

    // The predicate runs with mutex held. It must read the fields directly and not call hasLog or
    // take the lock, or it would deadlock. Returns what the predicate says at the end, so false
    // means that the time ran out.
    template <class Pred> bool waitUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }

    bool waitLog(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(15))
    {
        return waitUntil([&] { return hasLogLocked(part); }, timeout);
    }

    bool hasLog(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return hasLogLocked(part);
    }

private:
    std::thread thread_;

    bool hasLogLocked(const std::string& part) const
    {
        for (const std::string& l : logs) {
            if (l.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

    static RendezvousHarness& self(void* p) { return *static_cast<RendezvousHarness*>(p); }

    template <class F> static void record(void* p, F f)
    {
        RendezvousHarness& h = self(p);
        {
            std::lock_guard<std::mutex> lock(h.mutex);
            f(h);
        }
        // Notifies after the lock is released, so a woken test does not run straight into a held
        // mutex.
        h.changed.notify_all();
    }

    static void onLog(const char* text, void* p)
    {
        record(p, [&](RendezvousHarness& h) { h.logs.emplace_back(text); });
    }
    static void onWrongPin(const SkyReachId& id, const SkyReachPin& pin, void* p)
    {
        record(p, [&](RendezvousHarness& h) { h.wrongPins.emplace_back(id, pin); });
    }
    static void onRegistered(void* p)
    {
        RendezvousHarness& h = self(p);
        // The connect request is queued before the count goes up, so a test that has seen the
        // count knows that the request is already in.
        if (h.connectOnRegister)
            queueRendezvousConnect(h.session, h.peerId, h.peerPin);
        record(p, [](RendezvousHarness& x) { ++x.registeredCount; });
    }
    static void onSessionEnded(void* p)
    {
        RendezvousHarness& h = self(p);
        // The stop is requested before the end is counted, so a test that sees endedCount rise can
        // rely on it.
        if (h.stopWhenEnded) {
            h.done = true;
            requestRendezvousStop(h.session);
        }
        record(p, [](RendezvousHarness& x) { ++x.endedCount; });
    }
    static void onConnectionAvailable(const RendezvousPath& path, void* p)
    {
        record(p, [&](RendezvousHarness& h) { h.path = path; });
    }
    // Returns a pointer into the string itself, so name must not be changed while the thread runs.
    static const char* onName(void* p) { return self(p).name.c_str(); }
    static void onRegistrationResult(void* p, const RendezvousReserved& reserved, std::uint8_t result)
    {
        record(p, [&](RendezvousHarness& h) { h.results.emplace_back(reserved, result); });
    }
    static std::vector<in_addr> onLocalAddresses(void* p)
    {
        RendezvousHarness& h = self(p);
        // Does not use record(), because the list has to be copied under the same lock and
        // returned.
        std::lock_guard<std::mutex> lock(h.mutex);
        ++h.localListCalls;
        h.changed.notify_all();
        return h.locals;
    }
};
