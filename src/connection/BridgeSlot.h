#pragma once
// Where the connections find the application's USB device bridge, which is
// made later than they are and goes before them. The application (main
// thread) publishes a running bridge and withdraws it before deleting it;
// any thread may lease the bridge for the length of one use. withdraw()
// returns only once every lease has been let go, so a holder of a lease
// never meets a freed bridge. A lease is kept briefly: the bridge's stop,
// which comes before the withdrawal, ends every wait a lease may be held in.
// The slot never owns the bridge.

#include <condition_variable>
#include <memory>
#include <mutex>

class ClientDriver;

class BridgeSlot {
public:
    using Lease = std::shared_ptr<ClientDriver>;

    BridgeSlot() = default;
    // Withdraws what is still published.
    ~BridgeSlot();
    BridgeSlot(const BridgeSlot&) = delete;
    BridgeSlot& operator=(const BridgeSlot&) = delete;

    // Makes the bridge (not owned) the one leases reach; replaces (and
    // withdraws) a bridge published before. Main thread.
    void publish(ClientDriver* bridge);
    // Takes the bridge away and waits until no lease holds it. Main thread,
    // never while the calling thread holds a lease itself.
    void withdraw();
    // The published bridge, held until the lease goes; empty when none is. Any thread.
    Lease lease() const;

private:
    mutable std::mutex lock_;
    Lease bridge_; // guarded by lock_
    std::mutex releasedLock_;
    std::condition_variable released_;
    bool held_ = false; // a published bridge is still leased; guarded by releasedLock_
};
