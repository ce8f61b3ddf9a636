#pragma once

#include <cstddef>
#include <memory>

// WeightArena: one zeroed block of floats, handed out front to back in slices that each start on a
// cache line, so that a model's weights lie in one run of memory in the order its step reads them.
// Built and carved up on the message thread (allocates); the slices are plain memory.
class WeightArena
{
public:
    static constexpr std::size_t alignmentFloats = 16;

    /** count rounded up to whole cache lines: the room a slice of count floats takes. */
    static constexpr std::size_t roundUp (std::size_t count) noexcept
    {
        return (count + alignmentFloats - 1) / alignmentFloats * alignmentFloats;
    }

    WeightArena() = default;
    explicit WeightArena (std::size_t numFloats);

    /** The next count floats; nullptr once the arena is used up. */
    float* take (std::size_t count) noexcept;

    std::size_t size() const noexcept { return capacity; }
    std::size_t used() const noexcept { return next; }

    const float* data() const noexcept { return storage.get(); }

    /** Asks the cache to fetch count floats from begin on, ahead of their use: a hint only,
        real-time safe, any thread. */
    static void prefetch (const float* begin, std::size_t count) noexcept
    {
#if defined(__GNUC__) || defined(__clang__)
        for (std::size_t i = 0; i < count; i += alignmentFloats)
            __builtin_prefetch (begin + i, 0, 2);
#else
        (void) begin;
        (void) count;
#endif
    }

private:
    struct AlignedFree
    {
        void operator() (float* data) const noexcept;
    };

    std::unique_ptr<float[], AlignedFree> storage;
    std::size_t capacity = 0;
    std::size_t next = 0;
};
