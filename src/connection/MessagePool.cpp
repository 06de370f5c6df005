#include "connection/MessagePool.h"

#include <array>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BC_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define BC_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define BC_POISON(p, n) ((void)(p), (void)(n))
#define BC_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Every block starts with this prefix, which names its class; the caller's
// bytes follow it (aligned as operator new aligns).
constexpr std::size_t kPrefix = alignof(std::max_align_t);
constexpr std::uint8_t kUnpooled = 0xff;

struct FreeList {
    std::mutex lock;
    std::array<std::uint8_t*, MessagePool::kKeptPerClass> blocks{};
    std::size_t count = 0; // guarded by lock
};

// Never destroyed: blocks may be given back by threads that outlive static
// destruction (and the kept ones are the process's until it ends).
FreeList* lists()
{
    static FreeList* all = new FreeList[MessagePool::kClassCount];
    return all;
}

std::uint8_t classOf(std::size_t size)
{
    for (std::size_t c = 0; c < MessagePool::kClassCount; ++c)
        if (size <= MessagePool::kClassSizes[c])
            return static_cast<std::uint8_t>(c);
    return kUnpooled;
}

std::uint8_t* fromHeap(std::size_t bytes, std::uint8_t cls)
{
    auto* base = static_cast<std::uint8_t*>(::operator new(kPrefix + bytes, std::nothrow));
    if (!base)
        return nullptr;
    base[0] = cls;
    return base + kPrefix;
}

} // namespace

std::uint8_t* MessagePool::take(std::size_t size)
{
    const std::uint8_t cls = classOf(size);
    if (cls == kUnpooled)
        return fromHeap(size, kUnpooled);
    FreeList& list = lists()[cls];
    {
        std::lock_guard<std::mutex> lock(list.lock);
        if (list.count > 0) {
            std::uint8_t* block = list.blocks[--list.count];
            BC_UNPOISON(block, kClassSizes[cls]);
            return block;
        }
    }
    return fromHeap(kClassSizes[cls], cls);
}

void MessagePool::give(std::uint8_t* block)
{
    if (!block)
        return;
    std::uint8_t* base = block - kPrefix;
    const std::uint8_t cls = base[0];
    if (cls < kClassCount) {
        FreeList& list = lists()[cls];
        std::lock_guard<std::mutex> lock(list.lock);
        if (list.count < kKeptPerClass) {
            // A kept block is out of bounds for the sanitizer until it is taken again.
            BC_POISON(block, kClassSizes[cls]);
            list.blocks[list.count++] = block;
            return;
        }
    }
    ::operator delete(base);
}

std::size_t MessagePool::keptBlocks()
{
    std::size_t n = 0;
    for (std::size_t c = 0; c < kClassCount; ++c) {
        std::lock_guard<std::mutex> lock(lists()[c].lock);
        n += lists()[c].count;
    }
    return n;
}
