/*
 * A sample ring in which the producer writes with push and then publishes a block with commit.
 * commit's release on available pairs with the acquire in getNumAvailable, so the consumer sees
 * those samples before pop reads them. writeIndex belongs to the producer, readIndex to the
 * consumer, and available is the count both change.
 */
#include "engine/SampleDisplayFifo.h"

#include <algorithm>

void SampleDisplayFifo::prepare()
{
    // Allocation happens only once, so a later prepare keeps the buffer and just zeroes it.
    if (samples == nullptr)
        samples = std::make_unique<std::atomic<float>[]> ((size_t) capacity);

    for (int i = 0; i < capacity; ++i)
        samples[(size_t) i].store (0.0f, std::memory_order_relaxed);

    readIndex = 0;
    writeIndex = 0;
    available.store (0);
}

void SampleDisplayFifo::push (float value) noexcept
{
    samples[(size_t) writeIndex].store (value, std::memory_order_relaxed);
    writeIndex = writeIndex + 1 == capacity ? 0 : writeIndex + 1;
}

void SampleDisplayFifo::commit (int count) noexcept
{
    // Release ordering publishes the block's samples together with the new count.
    auto current = available.load (std::memory_order_relaxed);

    // This retries when pop's fetch_sub changes the count in between. A count of 5000 on an empty
    // ring stores 4096.
    while (! available.compare_exchange_weak (current,
                                              std::min (capacity, current + std::max (0, count)),
                                              std::memory_order_release,
                                              std::memory_order_relaxed))
    {
    }
}

float SampleDisplayFifo::pop() noexcept
{
    const auto value = samples[(size_t) readIndex].load (std::memory_order_relaxed);
    readIndex = readIndex + 1 == capacity ? 0 : readIndex + 1;
    available.fetch_sub (1, std::memory_order_acq_rel);
    return value;
}
