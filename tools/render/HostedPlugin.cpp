/*
 * Wraps one JUCE-hosted VST3 plug-in instance and reaches past JUCE to the plug-in's own VST3
 * component and audio processor where JUCE offers no call. load() scans the bundle, creates an
 * instance from the first class found and hands ownership to a new HostedPlugin, whose other
 * methods forward to that instance. Direct VST3 access goes through getComponent(), which captures
 * the component pointer through JUCE's extensions visitor, and queryProcessor(), which returns an
 * IAudioProcessor reference that each caller releases. Layout changes and arrangement probes
 * belong before prepare(), and process() reuses one MIDI buffer for every block.
 */
#include "HostedPlugin.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <public.sdk/source/common/memorystream.h>

namespace
{
// Returns the VST3 component behind a JUCE instance, or null when the instance is not a VST3
// client; JUCE only hands it out through the visitor callback, so a local visitor stores it.
// Callers in this file use it without releasing it.
Steinberg::Vst::IComponent* getComponent (juce::AudioPluginInstance& instance)
{
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    };

    Visitor visitor;
    instance.getExtensions (visitor);
    return visitor.component;
}

// The caller releases the returned reference.
Steinberg::Vst::IAudioProcessor* queryProcessor (juce::AudioPluginInstance& instance)
{
    auto* component = getComponent (instance);
    void* processor = nullptr;

    // A missing component and a failed query both give null, so callers need only one check; a
    // successful queryInterface adds the reference the caller must release.
    if (component == nullptr || component->queryInterface (Steinberg::Vst::IAudioProcessor::iid, &processor) != Steinberg::kResultOk)
        return nullptr;

    return static_cast<Steinberg::Vst::IAudioProcessor*> (processor);
}
} // namespace

HostedPlugin::HostedPlugin (std::unique_ptr<juce::AudioPluginInstance> loaded, const juce::PluginDescription& loadedDescription)
    : instance (std::move (loaded)),
      description (loadedDescription)
{
}

HostedPlugin::~HostedPlugin()
{
    if (instance != nullptr)
        instance->releaseResources();
}

// Only the first description that findAllTypesForFile reports is used, both to create the instance
// at the given rate and block size and as the stored description.
std::unique_ptr<HostedPlugin> HostedPlugin::load (const juce::File& bundle, double sampleRate, int blockSize, juce::String& error)
{
    if (! bundle.exists())
    {
        error = "no plug-in bundle at " + bundle.getFullPathName();
        return {};
    }

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return {};
    }

    juce::String creationError;
    auto created = format.createInstanceFromDescription (*types.getFirst(), sampleRate, blockSize, creationError);

    if (created == nullptr)
    {
        error = "cannot create the plug-in from " + bundle.getFullPathName() + ": " + creationError;
        return {};
    }

    return std::unique_ptr<HostedPlugin> (new HostedPlugin (std::move (created), *types.getFirst()));
}

bool HostedPlugin::setChannelCount (int numChannels)
{
    // Only 1 and 2 are mapped, to the canonical mono and stereo sets; 0, 3 or more return false
    // before anything is touched.
    if (numChannels < 1 || numChannels > 2)
        return false;

    // From here on the plug-in stays released whatever the result, so prepare() is needed before
    // processing again.
    instance->releaseResources();

    const auto set = juce::AudioChannelSet::canonicalChannelSet (numChannels);
    auto layout = instance->getBusesLayout();

    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        return false;

    layout.inputBuses.getReference (0) = set;
    layout.outputBuses.getReference (0) = set;

    // Accepting the layout is not enough: the totals must also equal numChannels, so for example
    // an extra input bus that adds channels makes the call fail.
    return instance->setBusesLayout (layout)
           && instance->getTotalNumInputChannels() == numChannels
           && instance->getTotalNumOutputChannels() == numChannels;
}

bool HostedPlugin::acceptsArrangement (std::uint64_t inputArrangement, std::uint64_t outputArrangement)
{
    auto* processor = queryProcessor (*instance);

    if (processor == nullptr)
        return false;

    // The current arrangements are saved so the probe leaves the plug-in as it found it.
    Steinberg::Vst::SpeakerArrangement previousInput = 0, previousOutput = 0;
    processor->getBusArrangement (Steinberg::Vst::kInput, 0, previousInput);
    processor->getBusArrangement (Steinberg::Vst::kOutput, 0, previousOutput);

    Steinberg::Vst::SpeakerArrangement inputs[] = { inputArrangement };
    Steinberg::Vst::SpeakerArrangement outputs[] = { outputArrangement };
    // Only kResultTrue counts as accepted; the next line undoes the request whether or not it was
    // accepted.
    const auto accepted = processor->setBusArrangements (inputs, 1, outputs, 1) == Steinberg::kResultTrue;

    processor->setBusArrangements (&previousInput, 1, &previousOutput, 1);
    processor->release();
    return accepted;
}

void HostedPlugin::prepare (double sampleRate, int maxBlockSize)
{
    // JUCE's VST3 host skips a preparation whose rate and block size equal the ones it holds while
    // the plug-in is active; storing the new ones first would make every re-preparation a no-op.
    instance->prepareToPlay (sampleRate, maxBlockSize);

    // JUCE's host asks for the latency before it activates the component, but a JUCE plug-in only
    // prepares (and learns its latency) on activation and announces it with an asynchronous
    // restart. Asking again now gives the answer a host would get once that restart arrives.
    if (auto* processor = queryProcessor (*instance))
    {
        // The processor's fresh answer replaces the figure JUCE cached, so getLatencySamples()
        // reports it straight after prepare().
        instance->setLatencySamples ((int) processor->getLatencySamples());
        processor->release();
    }
}

void HostedPlugin::release()
{
    instance->releaseResources();
}

int HostedPlugin::getLatencySamples() const
{
    return instance->getLatencySamples();
}

void HostedPlugin::process (juce::AudioBuffer<float>& buffer, bool bypassed)
{
    // Cleared every block, so the plug-in never receives MIDI events, including any it wrote into
    // the buffer in the previous block.
    midi.clear();

    if (bypassed)
        instance->processBlockBypassed (buffer, midi);
    else
        instance->processBlock (buffer, midi);
}

juce::AudioProcessorParameter* HostedPlugin::findParameter (const juce::String& name) const
{
    // Names are compared exactly and case-sensitively, up to 128 characters; when several
    // parameters share a name, the first one wins.
    for (auto* parameter : instance->getParameters())
        if (parameter->getName (128) == name)
            return parameter;

    return nullptr;
}

bool HostedPlugin::setParameterText (const juce::String& name, const juce::String& text)
{
    auto* parameter = findParameter (name);

    if (parameter == nullptr)
        return false;

    // The parameter converts the text to a normalised value; true means only that the parameter
    // exists, not that the text was understood.
    parameter->setValueNotifyingHost (parameter->getValueForText (text));
    return true;
}

juce::String HostedPlugin::getParameterText (const juce::String& name) const
{
    // An unknown name gives an empty string.
    if (auto* parameter = findParameter (name))
        return parameter->getText (parameter->getValue(), 128);

    return {};
}

juce::MemoryBlock HostedPlugin::getState()
{
    juce::MemoryBlock state;
    instance->getStateInformation (state);
    return state;
}

void HostedPlugin::setState (const juce::MemoryBlock& state)
{
    // The block's size is narrowed to int for JUCE's call.
    instance->setStateInformation (state.getData(), (int) state.getSize());
}

juce::MemoryBlock HostedPlugin::getComponentState()
{
    // An empty block means either that there is no VST3 component or that getState failed.
    auto* component = getComponent (*instance);

    if (component == nullptr)
        return {};

    Steinberg::MemoryStream stream;

    if (component->getState (&stream) != Steinberg::kResultOk)
        return {};

    return juce::MemoryBlock (stream.getData(), (size_t) stream.getSize());
}

bool HostedPlugin::setComponentState (const juce::MemoryBlock& state)
{
    auto* component = getComponent (*instance);

    if (component == nullptr)
        return false;

    Steinberg::MemoryStream stream;
    Steinberg::int32 written = 0;
    // The bytes are written first and the stream rewound, because setState reads from the current
    // position and would otherwise start at the end and find no data.
    stream.write (const_cast<void*> (state.getData()), (Steinberg::int32) state.getSize(), &written);
    stream.seek (0, Steinberg::IBStream::kIBSeekSet, nullptr);
    return component->setState (&stream) == Steinberg::kResultOk;
}
