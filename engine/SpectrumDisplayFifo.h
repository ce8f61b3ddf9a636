#pragma once

#include <atomic>
#include <vector>

/** Single-producer (audio thread) / single-consumer (message thread) ring of 334-bin magnitude
    frames for the spectrum displays; push and pop are lock-free and allocation-free, prepare
    allocates (message thread only). */
class SpectrumDisplayFifo
{
public:
    static constexpr int frameLength = 334;

    /** Sizes the ring to numSlots frames of frameLength floats and empties it. Not real-time safe. */
    void prepare (int numSlots);

    /** Producer: copies one frame in when at least two slots are free, otherwise drops it. */
    void push (const float* frame) noexcept;

    /** Consumer: copies the oldest frame out; returns false, changing nothing, when empty. */
    bool pop (float* destination) noexcept;

    /** Consumer side: empties the ring (write index first, then read index). */
    void reset() noexcept;

    /** Frames currently held (either thread; a snapshot). */
    int getNumReady() const noexcept;

    int getNumSlots() const noexcept { return (int) slots.size(); }

    std::atomic<int> readIndex { 0 };
    std::atomic<int> writeIndex { 0 };
    std::vector<std::vector<float>> slots;
};
