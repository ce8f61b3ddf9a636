/*
 * Backs the arena with one zero-filled block aligned to a line of 16 floats and hands it out front
 * to back, each slice rounded up to whole lines so the next slice stays aligned.
 */
#include "network/WeightArena.h"

#include <algorithm>
#include <new>

namespace
{
constexpr std::align_val_t cacheLine { WeightArena::alignmentFloats * sizeof (float) };
}

WeightArena::WeightArena (std::size_t numFloats)
    : storage (static_cast<float*> (::operator new[] (roundUp (numFloats) * sizeof (float), cacheLine))),
      capacity (roundUp (numFloats))
{
    std::fill_n (storage.get(), capacity, 0.0f);
}

float* WeightArena::take (std::size_t count) noexcept
{
    const auto room = roundUp (count);

    // Compared with what is left rather than next + room, so the sum cannot wrap.
    if (room > capacity - next)
        return nullptr;

    float* slice = storage.get() + next;
    next += room;
    return slice;
}

void WeightArena::AlignedFree::operator() (float* data) const noexcept
{
    ::operator delete[] (data, cacheLine);
}
