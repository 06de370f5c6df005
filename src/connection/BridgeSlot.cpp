#include "connection/BridgeSlot.h"

BridgeSlot::~BridgeSlot()
{
    withdraw();
}

void BridgeSlot::publish(ClientDriver* bridge)
{
    withdraw();
    if (!bridge)
        return;
    {
        std::lock_guard<std::mutex> released(releasedLock_);
        held_ = true;
    }
    // The last lease to go (the slot's own included) frees nothing: it only
    // tells a waiting withdraw that the bridge is no longer in use.
    Lease lease(bridge, [this](ClientDriver*) {
        std::lock_guard<std::mutex> released(releasedLock_);
        held_ = false;
        released_.notify_all();
    });
    std::lock_guard<std::mutex> lock(lock_);
    bridge_ = std::move(lease);
}

void BridgeSlot::withdraw()
{
    Lease last;
    {
        std::lock_guard<std::mutex> lock(lock_);
        last.swap(bridge_);
    }
    last.reset();
    std::unique_lock<std::mutex> released(releasedLock_);
    released_.wait(released, [this] { return !held_; });
}

BridgeSlot::Lease BridgeSlot::lease() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return bridge_;
}
