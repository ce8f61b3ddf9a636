#pragma once

#include <atomic>
#include <memory>

/** Single-producer (audio thread) / single-consumer (message thread) ring of 4096 mono display
    samples; the producer overwrites the oldest samples when the consumer lags. push, commit and
    pop are lock-free and allocation-free; prepare allocates once (message thread). */
class SampleDisplayFifo
{
public:
    static constexpr int capacity = 4096;

    /** Allocates the ring on first use, zeroes every sample and empties it. */
    void prepare();

    /** Producer: stores one sample and advances the write index; the count is raised by commit. */
    void push (float value) noexcept;

    /** Producer, once per block: available = min (capacity, available + count). */
    void commit (int count) noexcept;

    /** Consumer: the sample at the read index; only for samples that getNumAvailable has shown. */
    float pop() noexcept;

    int getNumAvailable() const noexcept { return available.load (std::memory_order_acquire); }

    bool isPrepared() const noexcept { return samples != nullptr; }

    // Relaxed atomic elements: once the ring is full the producer rewrites samples the consumer may
    // be reading, and this keeps those accesses free of data races.
    std::unique_ptr<std::atomic<float>[]> samples;
    int readIndex = 0;
    int writeIndex = 0;
    std::atomic<int> available { 0 };
};
