#pragma once

#include "RenderOptions.h"

#include <juce_core/juce_core.h>

/** Renders an audio file through the plug-in bundle in host-sized blocks and writes a 32-bit
    float WAV aligned with the input. Message thread (it loads and prepares the plug-in); blocking. */
class OfflineRenderer
{
public:
    struct Result
    {
        bool succeeded = false;
        juce::String error;         // why nothing was written
        int latencySamples = 0;     // what the plug-in reported, and removed from the output
        juce::int64 numSamples = 0; // per channel, the same in input and output
        int numChannels = 0;
        double sampleRate = 0.0;
    };

    /** Either writes options.output completely or leaves no file there: the audio goes to a
        temporary sibling that replaces the target only after the last sample is written. */
    static Result render (const RenderOptions& options, const juce::File& bundle);

    /** The bundle to load: the given one, else the first existing of the candidates. */
    static juce::File chooseBundle (const juce::File& requested, const juce::Array<juce::File>& candidates);
};
