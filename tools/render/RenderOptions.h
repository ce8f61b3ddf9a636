#pragma once

#include <juce_core/juce_core.h>

#include <optional>

/** The renderer's settings, parsed from its command line. Plain data; any thread. */
class RenderOptions
{
public:
    static constexpr float minSensitivity = 1.0f, maxSensitivity = 100.0f;
    static constexpr float minReductionDb = 0.0f, maxReductionDb = 40.0f;
    static constexpr int minBlockSize = 1, maxBlockSize = 65536;

    juce::File input, output, plugin;
    std::optional<float> sensitivity; // 1..100; the plug-in's default when absent
    std::optional<float> reductionDb; // 0..40 dB; the plug-in's default when absent
    bool bypass = false;
    int blockSize = 512; // samples per processed block
    bool showHelp = false;

    /** Parses the arguments after the program name. Relative paths resolve against the current
        directory. Returns false with a message naming the offending argument. The plug-in path is
        left empty when --plugin is not given. */
    static bool parse (const juce::StringArray& arguments, RenderOptions& result, juce::String& error);

    static juce::String usage();
};
