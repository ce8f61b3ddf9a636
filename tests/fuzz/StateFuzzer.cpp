// libFuzzer target: QuenvarAudioProcessor::setStateInformation on arbitrary blobs, as a host hands
// back whatever its project file holds. Besides crashes, leaks and hangs it checks what a restore
// may change: a blob without readable XML changes nothing; a blob whose root is not the plug-in's
// leaves the parameters alone; whatever is restored lies inside the parameters' ranges (the audio
// thread trusts those values), and saving what was restored and restoring it again is stable. Text
// that JUCE's XML parser mishandles is screened out first (engine/XmlTextGuard.h): such a blob
// restores nothing, and no blob the plug-in saves is ever screened out.
#include "engine/PluginParameters.h"
#include "engine/QuenvarAudioProcessor.h"
#include "engine/XmlTextGuard.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace
{
struct Harness
{
    juce::ScopedJuceInitialiser_GUI juceInitialiser;
    QuenvarAudioProcessor processor;
};

Harness* harness = nullptr;

const char* const parameterIds[] = { ParameterIds::sensitivity, ParameterIds::maxReduction, ParameterIds::bypass };

// Values different from the defaults, so that a restore which silently resets shows up.
const float previousValues[] = { 17.0f, 12.5f, 1.0f };
const char* const previousVersion = "fuzz-previous";

[[noreturn]] void fail (const char* what, const char* id = "")
{
    std::fprintf (stderr, "state fuzzer: %s %s\n", what, id);
    std::abort();
}

// Duplicate attribute names make the text ill-formed XML, which restores nothing. Checked on the
// value tree, whose properties are indexed in constant time (the XML's attributes are a list).
bool isWellFormed (const juce::ValueTree& tree)
{
    std::set<juce::String> names;

    for (int i = 0; i < tree.getNumProperties(); ++i)
        if (! names.insert (tree.getPropertyName (i).toString()).second)
            return false;

    for (const auto& child : tree)
        if (! isWellFormed (child))
            return false;

    return true;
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

    // JUCE's parser must not see what the guard refuses (it would read past the end or never
    // return); such a blob restores nothing.
    const auto xml = isSafeStateBlob (data, sizeInBytes) ? juce::AudioProcessor::getXmlFromBinary (data, sizeInBytes) : nullptr;

    if (xml == nullptr || ! isWellFormed (juce::ValueTree::fromXml (*xml)))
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

    // Whatever text the blob brought (the version string is saved back), our own saves pass the guard.
    if (! isSafeStateBlob (first.getData(), (int) first.getSize()))
        fail ("the guard refuses a state the plug-in saved");

    processor.setStateInformation (first.getData(), (int) first.getSize());
    processor.getStateInformation (second);

    if (first != second)
    {
        std::fprintf (stderr, "first save:  %s\nsecond save: %s\n",
                      juce::AudioProcessor::getXmlFromBinary (first.getData(), (int) first.getSize())->toString().toRawUTF8(),
                      juce::AudioProcessor::getXmlFromBinary (second.getData(), (int) second.getSize())->toString().toRawUTF8());
        fail ("saving the restored state is not stable");
    }

    return 0;
}
