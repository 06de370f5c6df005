// The slot the connections reach the bridge through: its withdrawal waits
// for a lease still held, so the holder never meets a bridge that is gone.

#include "connection/BridgeSlot.h"
#include "support/ParkedThread.h"
#include "support/RecordingClientDriver.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(BridgeSlot, WithdrawWaitsUntilTheLastLeaseIsLetGo)
{
    RecordingClientDriver bridge;
    BridgeSlot slot;
    slot.publish(&bridge);
    BridgeSlot::Lease held = slot.lease();
    ASSERT_EQ(held.get(), &bridge);

    std::atomic<pid_t> tid{0};
    std::atomic<bool> withdrawn{false};
    std::thread owner([&] {
        tid = ParkedThread::self();
        slot.withdraw();
        withdrawn = true;
    });
    // The holder is still inside a use of the bridge: the withdrawal waits.
    EXPECT_TRUE(ParkedThread::waitUntilParkedIn(tid, slot, [&] { return withdrawn.load(); }));
    EXPECT_FALSE(withdrawn.load());
    EXPECT_FALSE(slot.lease()) << "no new lease once the withdrawal began";

    held.reset();
    owner.join();
    EXPECT_TRUE(withdrawn.load());
}

} // namespace
