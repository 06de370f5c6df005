// The message pool: freed blocks of the transfer sizes come back to the next
// taker, the free lists stay short, and big blocks go straight to the heap.

#include "connection/MessagePool.h"
#include "connection/ProtocolMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

// Takes n blocks of a size (the class's free list is empty afterwards when n
// is at least kKeptPerClass).
std::vector<std::uint8_t*> takeMany(std::size_t size, std::size_t n)
{
    std::vector<std::uint8_t*> blocks;
    for (std::size_t i = 0; i < n; ++i)
        blocks.push_back(MessagePool::take(size));
    return blocks;
}

void giveAll(const std::vector<std::uint8_t*>& blocks)
{
    for (std::uint8_t* b : blocks)
        MessagePool::give(b);
}

TEST(MessagePoolTest, AFreedBlockOfEachClassIsHandedOutAgain)
{
    for (std::size_t size : {std::size_t(33), std::size_t(512), std::size_t(4000), std::size_t(64 * 1024 + 46)}) {
        SCOPED_TRACE(size);
        const auto held = takeMany(size, MessagePool::kKeptPerClass);
        std::uint8_t* block = MessagePool::take(size);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5a, size);
        MessagePool::give(block);
        EXPECT_EQ(MessagePool::take(size), block);
        MessagePool::give(block);
        giveAll(held);
    }
}

TEST(MessagePoolTest, TheFreeListsKeepABoundedNumberAndBigBlocksNone)
{
    const auto blocks = takeMany(4096, 3 * MessagePool::kKeptPerClass);
    const std::size_t others = MessagePool::keptBlocks();
    giveAll(blocks);
    EXPECT_EQ(MessagePool::keptBlocks(), others + MessagePool::kKeptPerClass);

    std::uint8_t* big = MessagePool::take(MessagePool::kClassSizes[MessagePool::kClassCount - 1] + 1);
    ASSERT_NE(big, nullptr);
    MessagePool::give(big);
    EXPECT_EQ(MessagePool::keptBlocks(), others + MessagePool::kKeptPerClass);
}

TEST(MessagePoolTest, MessagesMadeOnOneThreadAreFreedOnAnotherAndComeBackZeroed)
{
    std::vector<MessagePtr> made;
    for (std::size_t i = 0; i < 2 * MessagePool::kKeptPerClass; ++i) {
        made.push_back(allocateMessage(19, 64 * 1024 + 13));
        ASSERT_NE(made.back(), nullptr);
        std::memset(made.back()->payload().data(), 0xa5, made.back()->payloadLength());
    }
    std::thread other([&] {
        for (MessagePtr& m : made)
            m.reset();
    });
    other.join();
    MessagePtr again = allocateMessage(19, 64 * 1024 + 13);
    ASSERT_NE(again, nullptr);
    for (std::uint8_t b : again->payload())
        ASSERT_EQ(b, 0);
}

} // namespace
