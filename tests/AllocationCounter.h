#pragma once

#include <cstddef>

/** Counts heap allocations and frees made by the current thread while a ScopedAllocationCounter is
    alive (the test binary replaces the global operator new and delete). Test-only; not real-time. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter() noexcept;

    std::size_t getNumAllocations() const noexcept;
    std::size_t getNumDeallocations() const noexcept;

private:
    std::size_t allocationsAtStart, deallocationsAtStart;
    bool wasArmed;
};
