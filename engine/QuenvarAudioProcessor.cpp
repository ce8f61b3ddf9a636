#include "engine/QuenvarAudioProcessor.h"

#include "editor/QuenvarAudioProcessorEditor.h"
#include "engine/PluginParameters.h"
#include "engine/SnrGainMapping.h"
#include "engine/XmlTextGuard.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
const juce::Identifier stateType { "Ostrel2" };
const juce::Identifier versionAttribute { "current_version" };
const juce::Identifier idProperty { "id" };
const juce::Identifier valueProperty { "value" };

// Duplicate attributes make XML ill-formed, yet JUCE's parser keeps both and so does the value tree:
// the parameter would take the first value and the next save write the last.
bool hasDuplicateProperties (const juce::ValueTree& tree)
{
    std::vector<juce::String> names;

    for (int i = 0; i < tree.getNumProperties(); ++i)
        names.push_back (tree.getPropertyName (i).toString());

    std::sort (names.begin(), names.end());

    if (std::adjacent_find (names.begin(), names.end()) != names.end())
        return true;

    for (const auto& child : tree)
        if (hasDuplicateProperties (child))
            return true;

    return false;
}

// JUCE's number parser accumulates an exponent in an int, which overflows (undefined behaviour) from
// ten significant digits on; nothing we save has more than two.
bool hasReadableExponent (const juce::var& value)
{
    if (! value.isString())
        return true;

    auto text = value.toString().getCharPointer();

    while (! text.isEmpty() && *text != 'e' && *text != 'E')
        ++text;

    if (text.isEmpty())
        return true;

    ++text;

    if (*text == '+' || *text == '-')
        ++text;

    while (*text == '0')
        ++text;

    int digits = 0;

    while (text.isDigit())
    {
        ++text;
        ++digits;
    }

    return digits <= 6;
}

juce::File userApplicationDataFolder()
{
#if JUCE_LINUX || JUCE_BSD
    // JUCE only consults user-dirs.dirs here; the XDG base-directory rule puts the user's
    // configuration under $XDG_CONFIG_HOME whenever that holds an absolute path.
    const auto configHome = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});

    if (juce::File::isAbsolutePath (configHome))
        return juce::File (configHome);
#endif

    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
}
} // namespace

QuenvarAudioProcessor::QuenvarAudioProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, stateType, createParameterLayout())
{
    // Only the options are stored: the settings are first loaded when an editor opens.
    uiContext.appProperties.setStorageParameters (createSettingsOptions());

    uiContext.parameters = &parameters;

    filter.uiContext = &uiContext;
    filter.sensitivityValue = parameters.getRawParameterValue (ParameterIds::sensitivity);
    filter.maxReductionValue = parameters.getRawParameterValue (ParameterIds::maxReduction);
    filter.bypassValue = parameters.getRawParameterValue (ParameterIds::bypass);

    // Built here, on the message thread, so that no audio thread ever pays for it.
    juce::ignoreUnused (getSnrGainTable());
}

QuenvarAudioProcessor::~QuenvarAudioProcessor()
{
    // No editor may outlive the data it reads.
    if (auto* editor = getActiveEditor())
    {
        editorBeingDeleted (editor);
        delete editor;
    }
}

juce::AudioProcessorValueTreeState::ParameterLayout QuenvarAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::sensitivity, 1 },
                                                             "Sensitivity",
                                                             juce::NormalisableRange<float> (1.0f, 100.0f, 1.0f),
                                                             50.0f));
    layout.add (std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { ParameterIds::maxReduction, 1 },
                                                             "Reduction",
                                                             juce::NormalisableRange<float> (0.0f, unlimitedReductionDb, 0.1f),
                                                             unlimitedReductionDb));
    layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { ParameterIds::bypass, 1 }, "Bypass", false));

    return layout;
}

juce::PropertiesFile::Options QuenvarAudioProcessor::createSettingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Ostrel2";
    options.filenameSuffix = ".settings";
    options.folderName = userApplicationDataFolder()
                             .getChildFile ("Brelvane")
                             .getChildFile ("Ostrel2")
                             .getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

const juce::String QuenvarAudioProcessor::getName() const { return "Ostrel2"; }

void QuenvarAudioProcessor::releaseResources() {}

double QuenvarAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool QuenvarAudioProcessor::acceptsMidi() const { return false; }
bool QuenvarAudioProcessor::producesMidi() const { return false; }
bool QuenvarAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorParameter* QuenvarAudioProcessor::getBypassParameter() const
{
    return parameters.getParameter (ParameterIds::bypass);
}

juce::AudioProcessorEditor* QuenvarAudioProcessor::createEditor()
{
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel.get());
    return new QuenvarAudioProcessorEditor (*this);
}

bool QuenvarAudioProcessor::hasEditor() const { return true; }

int QuenvarAudioProcessor::getNumPrograms() { return 1; }
int QuenvarAudioProcessor::getCurrentProgram() { return 0; }
void QuenvarAudioProcessor::setCurrentProgram (int) {}

const juce::String QuenvarAudioProcessor::getProgramName (int)
{
    // VST3 validators refuse a program list whose only entry has no name.
    return "Default";
}

void QuenvarAudioProcessor::changeProgramName (int, const juce::String&) {}

bool QuenvarAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto output = layouts.getMainOutputChannelSet();

    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo())
        return false;

    return layouts.getMainInputChannelSet() == output;
}

//==============================================================================
int QuenvarAudioProcessor::fftSizeForSampleRate (double sampleRate) noexcept
{
    if (sampleRate == 88200.0 || sampleRate == 96000.0)
        return 4096;

    if (sampleRate == 192000.0)
        return 8192;

    if (sampleRate > 32000.0)
        return 2048;

    return 1024;
}

void QuenvarAudioProcessor::prepareToPlay (double sampleRate, int samplesPerBlock)
{
    const auto fftSize = fftSizeForSampleRate (sampleRate);
    const auto numChannels = juce::jmax (1, getTotalNumInputChannels());
    const auto maxBlock = juce::jmax (1, samplesPerBlock);

    filter.prepareFilter (sampleRate, fftSize, numChannels, maxBlock);

    // The output ring holds max (N, maxBlock) + N / 2 frames; longer host blocks are cut into
    // pieces of this size so that none can overwrite frames that have not been read yet.
    preparedChunkLimit = juce::jmax (fftSize, maxBlock);

    uiContext.inputSpectrum.prepare (10);
    uiContext.outputSpectrum.prepare (10);
    uiContext.removedSpectrum.prepare (10);
    uiContext.gainMask.prepare (5);
    uiContext.inputSamples.prepare();
    uiContext.outputSamples.prepare();

    uiContext.parameters = &parameters;
    uiContext.sampleRate.store ((float) sampleRate);
    uiContext.fftSize.store ((float) fftSize);

    const auto latency = fftSize + 3 * fftSize / 2;
    setLatencySamples (latency);
    uiContext.latencySamples.store (latency);
}

void QuenvarAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    const auto numSamples = buffer.getNumSamples();

    for (auto channel = getTotalNumInputChannels(); channel < getTotalNumOutputChannels(); ++channel)
        if (channel < buffer.getNumChannels())
            buffer.clear (channel, 0, numSamples);

    if (filter.output != nullptr && preparedChunkLimit > 0)
        for (int start = 0; start < numSamples; start += preparedChunkLimit)
            processChunk (buffer, start, juce::jmin (preparedChunkLimit, numSamples - start));

    filter.passThrough = false;
}

void QuenvarAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    filter.passThrough = true;
    processBlock (buffer, midi);
}

void QuenvarAudioProcessor::processChunk (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept
{
    const auto numBufferChannels = buffer.getNumChannels();
    auto* const* channels = buffer.getArrayOfWritePointers();

    auto pushTrace = [&] (SampleDisplayFifo& fifo) {
        if (! fifo.isPrepared())
            return;

        for (int i = startSample; i < startSample + numSamples; ++i)
        {
            float sum = 0.0f;

            for (int c = 0; c < numBufferChannels; ++c)
                sum += channels[c][i];

            fifo.push (numBufferChannels > 0 ? sum / (float) numBufferChannels : 0.0f);
        }

        fifo.commit (numSamples);
    };

    pushTrace (uiContext.inputSamples);

    auto& frame = filter.analysis.inputFrame;
    const auto engineChannels = juce::jmin (filter.analysis.numChannels, (int) frame.size());

    for (int i = startSample; i < startSample + numSamples; ++i)
    {
        for (int c = 0; c < engineChannels; ++c)
        {
            // A non-finite sample would poison every frame it falls into, so it is heard as silence.
            // Finite samples are clipped at 64 (+36 dBFS): 12 dB above the +24 dBFS peaks a float
            // mix can carry, yet low enough that the transform's rounding around a sample at the
            // bound (about 2^-23 of it) moves its in-range neighbours by less than -100 dBFS.
            const auto x = c < numBufferChannels ? channels[c][i] : 0.0f;
            frame[(size_t) c] = std::isfinite (x) ? juce::jlimit (-maxInputMagnitude, maxInputMagnitude, x) : 0.0f;
        }

        filter.pushSample (frame.data());
    }

    auto& ring = *filter.output;
    const auto capacity = (int) ring.frames.size();
    const auto ringChannels = juce::jmin (ring.numChannels, numBufferChannels);
    auto available = ring.available;
    auto i = startSample;

    if (available < numSamples)
    {
        for (; i < startSample + numSamples - available; ++i)
            for (int c = 0; c < ringChannels; ++c)
                channels[c][i] = 0.0f;
    }

    for (; i < startSample + numSamples; ++i)
    {
        auto slot = (ring.writeIndex - available) % capacity;

        if (slot < 0)
            slot += capacity;

        const auto& outFrame = ring.frames[(size_t) slot];

        for (int c = 0; c < ringChannels; ++c)
            channels[c][i] = outFrame[(size_t) c];

        --available;
    }

    ring.available = available;

    pushTrace (uiContext.outputSamples);
}

//==============================================================================
void QuenvarAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock lock (stateLock);
    const auto state = parameters.copyState();
    auto xml = state.createXml();

    if (currentVersion.isEmpty())
        currentVersion = JucePlugin_VersionString;

    if (xml == nullptr)
        return;

    xml->setAttribute (versionAttribute, currentVersion);
    copyXmlToBinary (*xml, destData);
}

void QuenvarAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0 || ! isSafeStateBlob (data, sizeInBytes))
        return;

    const auto xml = getXmlFromBinary (data, sizeInBytes);

    if (xml == nullptr)
        return;

    auto tree = juce::ValueTree::fromXml (*xml);

    if (hasDuplicateProperties (tree))
        return;

    const juce::ScopedLock lock (stateLock);

    if (xml->hasTagName (parameters.state.getType()))
    {
        // The parameter ranges clamp anything but NaN, which would reach the audio thread and
        // turn the whole output into NaN; a parameter saved as no number keeps its current value.
        for (auto child : tree)
        {
            if (! child.hasProperty (valueProperty))
                continue;

            const auto value = child.getProperty (valueProperty);

            if (! hasReadableExponent (value) || std::isnan ((double) value))
                if (auto* current = parameters.getRawParameterValue (child.getProperty (idProperty).toString()))
                    child.setProperty (valueProperty, current->load(), nullptr);
        }

        parameters.replaceState (tree);
    }

    const auto version = xml->getStringAttribute (versionAttribute);

    if (version.isNotEmpty())
        currentVersion = version;
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new QuenvarAudioProcessor();
}
