#include "editor/ColourMap.h"

juce::Colour ColourMap::getColour (float value, float minValue, float maxValue) const noexcept
{
    int index = 0;

    if (value >= maxValue)
    {
        index = numEntries - 1;
    }
    else if (value > minValue)
    {
        const auto step = (maxValue - minValue) / (float) numEntries;
        index = juce::jlimit (0, numEntries - 1, (int) ((value - minValue) / step));
    }
    // A value that is not a number fails both tests and takes the first entry.

    const auto& entry = entries[(size_t) index];
    return juce::Colour::fromFloatRGBA (juce::jlimit (0.0f, 1.0f, entry[0]),
                                        juce::jlimit (0.0f, 1.0f, entry[1]),
                                        juce::jlimit (0.0f, 1.0f, entry[2]), 1.0f);
}
