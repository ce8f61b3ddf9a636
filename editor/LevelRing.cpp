/*
 * Folds levels into min/max points written round a fixed ring. writeIndex names the newest
 * completed point, so a reader starts just after it to get the oldest.
 */
#include "editor/LevelRing.h"

void LevelRing::resize (int numPoints)
{
    points.resize (numPoints);

    // After shrinking, the index can sit past the end, where the `index == size` wrap in push
    // would never fire.
    if (writeIndex.load() >= points.size())
        writeIndex.store (0);

    clear();
}

void LevelRing::push (float level) noexcept
{
    // After clear, samplesLeft is 0, so the next push closes a (0, 0) point at once. From then on,
    // each point holds samplesPerPoint samples.
    if (--samplesLeft > 0)
    {
        current.min = juce::jmin (current.min, level);
        current.max = juce::jmax (juce::jmax (current.max, level), current.min);
        return;
    }

    // The sample that completes a point is the first one of the next point.
    auto index = writeIndex.load() + 1;

    if (index == points.size())
        index = 0;

    writeIndex.store (index);
    points.getReference (index) = current;
    samplesLeft.store (samplesPerPoint);
    current = { level, level };
}

void LevelRing::clear() noexcept
{
    points.fill ({});
    current = {};
    samplesLeft.store (0);
}
