#include "AllocationCounter.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define OSTREL2_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  #define OSTREL2_COUNT_ALLOCATIONS 0
 #endif
#endif

#ifndef OSTREL2_COUNT_ALLOCATIONS
 #define OSTREL2_COUNT_ALLOCATIONS 1
#endif

namespace
{
// Initial-exec TLS of the executable itself: reading these never allocates.
thread_local bool armed = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t deallocations = 0;
} // namespace

#if OSTREL2_COUNT_ALLOCATIONS
// glibc's own entry points. The definitions below interpose the public names for the whole test
// binary, so the count sees operator new as well as Eigen's direct std::malloc.
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);
    void __libc_free (void*);

    void* malloc (std::size_t size)
    {
        if (armed)
            ++allocations;

        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size)
    {
        if (armed)
            ++allocations;

        return __libc_calloc (count, size);
    }

    void* realloc (void* pointer, std::size_t size)
    {
        if (armed)
        {
            if (pointer != nullptr)
                ++deallocations;

            if (size != 0 || pointer == nullptr)
                ++allocations;
        }

        return __libc_realloc (pointer, size);
    }

    void free (void* pointer)
    {
        if (armed && pointer != nullptr)
            ++deallocations;

        __libc_free (pointer);
    }

    void* memalign (std::size_t alignment, std::size_t size)
    {
        if (armed)
            ++allocations;

        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        if (armed)
            ++allocations;

        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, std::size_t alignment, std::size_t size)
    {
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return 22; // EINVAL

        if (armed)
            ++allocations;

        auto* pointer = __libc_memalign (alignment, size);

        if (pointer == nullptr)
            return 12; // ENOMEM

        *result = pointer;
        return 0;
    }
}
#else
// Under AddressSanitizer or ThreadSanitizer the runtime owns the malloc family (interposing it would
// bypass the checks, or not link); its allocator calls these hooks for every block instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*) (const volatile void*, std::size_t),
                                                          void (*) (const volatile void*));

namespace
{
void noteAllocation (const volatile void*, std::size_t) noexcept
{
    if (armed)
        ++allocations;
}

void noteRelease (const volatile void* pointer) noexcept
{
    if (armed && pointer != nullptr)
        ++deallocations;
}

const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks (noteAllocation, noteRelease) != 0;
} // namespace
#endif

ScopedAllocationCounter::ScopedAllocationCounter() noexcept
    : allocationsAtStart (allocations), deallocationsAtStart (deallocations), wasArmed (armed)
{
    armed = true;
}

ScopedAllocationCounter::~ScopedAllocationCounter() noexcept { armed = wasArmed; }

std::size_t ScopedAllocationCounter::getNumAllocations() const noexcept { return allocations - allocationsAtStart; }
std::size_t ScopedAllocationCounter::getNumDeallocations() const noexcept { return deallocations - deallocationsAtStart; }

bool ScopedAllocationCounter::isAvailable() noexcept
{
#if OSTREL2_COUNT_ALLOCATIONS
    return true;
#else
    return hooksInstalled;
#endif
}
