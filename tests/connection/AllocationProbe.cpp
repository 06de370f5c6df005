/*
 * Replaces the global allocation functions for the whole program and counts requests on threads
 * where a probe is armed. The counters are thread-local, so probes on different threads do not
 * disturb each other, while two on one thread would share them.
 */
#include "AllocationProbe.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool tArmed = false;
thread_local std::size_t tLargest = 0;
thread_local std::size_t tTotal = 0;

void* allocate(std::size_t n)
{
    if (tArmed) {
        if (n > tLargest)
            tLargest = n;
        tTotal += n;
    }
    // malloc(0) may return null, which operator new would take for exhausted memory.
    return std::malloc(n ? n : 1);
}

} // namespace

AllocationProbe::AllocationProbe()
{
    tLargest = 0;
    tTotal = 0;
    // Armed last, once the counts start from zero.
    tArmed = true;
}

AllocationProbe::~AllocationProbe()
{
    tArmed = false;
}

std::size_t AllocationProbe::largest() const
{
    return tLargest;
}

std::size_t AllocationProbe::total() const
{
    return tTotal;
}

void* operator new(std::size_t n)
{
    if (void* p = allocate(n))
        return p;
    throw std::bad_alloc();
}

void* operator new[](std::size_t n)
{
    // Forwards to the single-object form, so an array request is counted once.
    return operator new(n);
}

void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return allocate(n);
}

void operator delete(void* p) noexcept
{
    // Every form of new gets its memory from malloc, so every delete must use free.
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
