#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

/** Smallest and largest linear level (>= 0) among the samples of one display point. */
struct LevelPoint
{
    float min = 0.0f;
    float max = 0.0f;
};

/** Ring of 400 peak-level points, each covering samplesPerPoint consecutive samples; fed and read
    on the message thread only; push allocates nothing. */
class LevelRing
{
public:
    /** Sizes the ring to numPoints cleared points (allocates). */
    void resize (int numPoints);

    /** Adds one sample's level; completes a point every samplesPerPoint samples. */
    void push (float level) noexcept;

    /** Every point and the point in progress become (0, 0); the write position stays. */
    void clear() noexcept;

    juce::Array<LevelPoint> points;
    LevelPoint current;
    std::atomic<int> writeIndex { 0 };
    std::atomic<int> samplesLeft { 0 };
    int samplesPerPoint = 420;

private:
    JUCE_LEAK_DETECTOR (LevelRing)
};
