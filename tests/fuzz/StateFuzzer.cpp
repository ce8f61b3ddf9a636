// libFuzzer target: QuenvarAudioProcessor::setStateInformation on arbitrary blobs, as a host hands
// back whatever its project file holds. Besides crashes, leaks and hangs it checks what a restore
// may change: a blob without readable XML changes nothing; a blob whose root is not the plug-in's
// leaves the parameters alone; whatever is restored lies inside the parameters' ranges (the audio
// thread trusts those values), and saving what was restored and restoring it again is stable.
#include "engine/QuenvarAudioProcessor.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
struct Harness
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    QuenvarAudioProcessor processor;
};

Harness* harness = nullptr;

const char* const parameterIds[] = { "sensitivity", "max_reduction", "bypass" };

// Values different from the defaults, so that a restore which silently resets shows up.
const float previousValues[] = { 17.0f, 12.5f, 1.0f };
const char* const previousVersion = "fuzz-previous";

[[noreturn]] void fail (const char* what, const char* id = "")
{
    std::fprintf (stderr, "state fuzzer: %s %s\n", what, id);
    std::abort();
}

float rawValue (QuenvarAudioProcessor& processor, const char* id)
{
    return processor.parameters.getRawParameterValue (id)->load();
}

void setUp (QuenvarAudioProcessor& processor)
{
    for (int i = 0; i < 3; ++i)
    {
        auto* parameter = processor.parameters.getParameter (parameterIds[i]);
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (previousValues[i]));

        if (rawValue (processor, parameterIds[i]) != previousValues[i])
            fail ("could not set the starting value of", parameterIds[i]);
    }

    processor.currentVersion = previousVersion;
}

bool parametersUnchanged (QuenvarAudioProcessor& processor)
{
    for (int i = 0; i < 3; ++i)
        if (rawValue (processor, parameterIds[i]) != previousValues[i])
            return false;

    return true;
}

void checkRanges (QuenvarAudioProcessor& processor)
{
    for (auto* id : parameterIds)
    {
        const auto value = rawValue (processor, id);
        const auto range = processor.parameters.getParameterRange (id);

        if (! std::isfinite (value) || value < range.start || value > range.end)
            fail ("restored value outside its range:", id);

        const auto normalised = processor.parameters.getParameter (id)->getValue();

        if (! std::isfinite (normalised) || normalised < 0.0f || normalised > 1.0f)
            fail ("restored normalised value outside 0 to 1:", id);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    harness = new Harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& processor = harness->processor;
    setUp (processor);

    const auto sizeInBytes = (int) juce::jmin (size, (std::size_t) std::numeric_limits<int>::max());
    processor.setStateInformation (data, sizeInBytes);

    const auto xml = juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr)
    {
        if (! parametersUnchanged (processor) || processor.currentVersion != previousVersion)
            fail ("a blob without XML changed the state");

        return 0;
    }

    const auto version = xml->getStringAttribute ("current_version");

    if (processor.currentVersion != (version.isNotEmpty() ? version : juce::String (previousVersion)))
        fail ("the version string does not follow the blob");

    if (! xml->hasTagName ("Ostrel2"))
    {
        if (! parametersUnchanged (processor))
            fail ("a blob of another plug-in changed the parameters");

        return 0;
    }

    checkRanges (processor);

    // What a host stores after this restore must restore to itself.
    juce::MemoryBlock first, second;
    processor.getStateInformation (first);
    processor.setStateInformation (first.getData(), (int) first.getSize());
    processor.getStateInformation (second);

    if (first != second)
        fail ("saving the restored state is not stable");

    return 0;
}
