/*
 * A frame ring in which push copies a frame into a slot, then publishes it by advancing writeIndex
 * with release. pop copies the oldest frame out, then frees its slot by advancing readIndex with
 * release. Each side acquires the other's index before touching slots. prepare resizes the slots,
 * so it must finish before either side runs.
 */
#include "engine/SpectrumDisplayFifo.h"

#include <algorithm>

void SpectrumDisplayFifo::prepare (int numSlots)
{
    writeIndex.store (0);
    readIndex.store (0);
    // A negative count becomes zero slots, which push and pop treat as an empty ring.
    slots.resize ((size_t) std::max (0, numSlots));

    for (auto& slot : slots)
        slot.resize ((size_t) frameLength, 0.0f);
}

void SpectrumDisplayFifo::push (const float* frame) noexcept
{
    const auto numSlots = (int) slots.size();

    if (numSlots == 0)
        return;

    const auto r = readIndex.load (std::memory_order_acquire);
    const auto w = writeIndex.load (std::memory_order_relaxed);
    // With 4 slots, w = 3 and r = 1 gives 4 - 2 = 2 free slots, so the frame is stored.
    const auto freeSlots = w < r ? r - w : numSlots - (w - r);

    // One slot always stays empty so that equal indices can only mean "empty".
    if (freeSlots < 2)
        return;

    auto& slot = slots[(size_t) w];
    std::copy (frame, frame + slot.size(), slot.begin());
    writeIndex.store (w + 1 == numSlots ? 0 : w + 1, std::memory_order_release);
}

bool SpectrumDisplayFifo::pop (float* destination) noexcept
{
    const auto numSlots = (int) slots.size();
    const auto w = writeIndex.load (std::memory_order_acquire);
    const auto r = readIndex.load (std::memory_order_relaxed);

    if (numSlots == 0 || w == r)
        return false;

    const auto& slot = slots[(size_t) r];
    std::copy (slot.begin(), slot.end(), destination);
    readIndex.store (r + 1 == numSlots ? 0 : r + 1, std::memory_order_release);
    return true;
}

void SpectrumDisplayFifo::reset() noexcept
{
    writeIndex.store (0);
    readIndex.store (0);
}

int SpectrumDisplayFifo::getNumReady() const noexcept
{
    const auto numSlots = (int) slots.size();
    const auto w = writeIndex.load (std::memory_order_acquire);
    const auto r = readIndex.load (std::memory_order_acquire);
    return w >= r ? w - r : numSlots - (r - w);
}
