#pragma once

#include <cstddef>

/** Counts heap calls made by the current thread while a ScopedAllocationCounter is alive. The test
    binary interposes the malloc family, so this sees operator new and delete as well as Eigen's and
    the C library's own allocations. Test-only; not real-time. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter() noexcept;
    ~ScopedAllocationCounter() noexcept;

    ScopedAllocationCounter (const ScopedAllocationCounter&) = delete;
    ScopedAllocationCounter& operator= (const ScopedAllocationCounter&) = delete;

    /** Blocks obtained (malloc, calloc, aligned forms, and realloc's new block). */
    std::size_t getNumAllocations() const noexcept;

    /** Blocks released (free, and realloc's old block). */
    std::size_t getNumDeallocations() const noexcept;

    /** Every heap call, allocations and releases together. */
    std::size_t getNumHeapCalls() const noexcept { return getNumAllocations() + getNumDeallocations(); }

    /** False only when a sanitizer runtime owns malloc and refused the counting hooks. */
    static bool isAvailable() noexcept;

private:
    std::size_t allocationsAtStart, deallocationsAtStart;
    bool wasArmed;
};
