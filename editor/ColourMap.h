#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <vector>

/** A list of RGB colours (components in [0, 1]) from the low end of a level scale to the high end;
    lookups are constant-time and read-only, safe from any thread once built. */
class ColourMap
{
public:
    using Entry = std::array<float, 3>;

    /** The opaque colour of value on a scale from minValue (first entry) to maxValue (last entry),
        without interpolation between entries. Needs minValue < maxValue and at least one entry. */
    juce::Colour getColour (float value, float minValue, float maxValue) const noexcept;

    std::vector<Entry> entries;
    int numEntries = 0;
};
