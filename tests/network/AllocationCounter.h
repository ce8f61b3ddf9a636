#pragma once

// AllocationCounter: counts every heap allocation and release (malloc family, and with it operator
// new/delete and Eigen's allocator) made by the calling thread while it is alive. Test-only; one
// at a time.
class AllocationCounter
{
public:
    AllocationCounter();
    ~AllocationCounter();

    AllocationCounter (const AllocationCounter&) = delete;
    AllocationCounter& operator= (const AllocationCounter&) = delete;

    // Stops counting and returns the number of calls seen.
    long stop();
};
