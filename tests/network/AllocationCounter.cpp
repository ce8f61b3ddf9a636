/*
 * Replaces the C allocation entry points for the whole test binary so that calls made by one
 * chosen thread can be counted while counting is on. Each wrapper calls note() and then forwards
 * to glibc's own implementation. note() adds to the shared count only when the flag is raised and
 * the caller is the recorded thread, so other threads never add to the count. The
 * AllocationCounter constructor starts a count, and stop() or the destructor lowers the flag.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>
#include <pthread.h>

// glibc's own entry points; the definitions below interpose the public names for the whole test
// binary and forward here, so counting sees Eigen's std::malloc as well as operator new.
extern "C"
{
    void* __libc_malloc (std::size_t);
    void* __libc_calloc (std::size_t, std::size_t);
    void* __libc_realloc (void*, std::size_t);
    void* __libc_memalign (std::size_t, std::size_t);
    void __libc_free (void*);
}

namespace
{
// Shared by every wrapper. Only one counter can use them at a time, because a second constructor
// would overwrite the thread and reset the count.
std::atomic<bool> counting { false };
std::atomic<pthread_t> countedThread {};
std::atomic<long> calls { 0 };

// The thread test is what keeps allocations made by other test threads out of the count.
inline void note() noexcept
{
    if (counting.load (std::memory_order_relaxed) && pthread_equal (countedThread.load (std::memory_order_relaxed), pthread_self()))
        calls.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

extern "C"
{
    void* malloc (std::size_t size)
    {
        note();
        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size)
    {
        note();
        return __libc_calloc (count, size);
    }

    void* realloc (void* pointer, std::size_t size)
    {
        note();
        return __libc_realloc (pointer, size);
    }

    void free (void* pointer)
    {
        // Releasing a null pointer does nothing, so it is not counted as a heap call.
        if (pointer != nullptr)
            note();

        __libc_free (pointer);
    }

    void* memalign (std::size_t alignment, std::size_t size)
    {
        note();
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        note();
        return __libc_memalign (alignment, size);
    }

    int posix_memalign (void** result, std::size_t alignment, std::size_t size)
    {
        note();

        // The alignment must be a power of two and at least the size of a pointer. On a 64-bit
        // target, 4 is rejected and 16 is accepted. A rejected call has still been counted.
        if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
            return 22; // EINVAL

        void* pointer = __libc_memalign (alignment, size);

        if (pointer == nullptr)
            return 12; // ENOMEM

        *result = pointer;
        return 0;
    }
}

AllocationCounter::AllocationCounter()
{
    // The count is zeroed and the thread recorded before the flag is raised, so no call is counted
    // against a stale thread or an old total.
    calls.store (0);
    countedThread.store (pthread_self());
    counting.store (true);
}

AllocationCounter::~AllocationCounter()
{
    counting.store (false);
}

long AllocationCounter::stop()
{
    counting.store (false);
    // The total is read after the flag is lowered, so the reading itself adds nothing.
    return calls.load();
}
