#pragma once
// Watches the heap allocations the calling thread makes while a probe is
// alive: the test program replaces the global operator new, which counts
// requests made on a thread with an armed probe. One probe per thread at a
// time; it only observes, allocations behave as usual.

#include <cstddef>

class AllocationProbe {
public:
    AllocationProbe();
    ~AllocationProbe();
    AllocationProbe(const AllocationProbe&) = delete;
    AllocationProbe& operator=(const AllocationProbe&) = delete;

    // The largest single request and the sum of all requests so far.
    std::size_t largest() const;
    std::size_t total() const;
};
