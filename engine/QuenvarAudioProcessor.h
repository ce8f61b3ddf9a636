#pragma once

#include "editor/BrelvaneLookandFeel.h"
#include "engine/FilterProcessor.h"
#include "engine/UIContext.h"

#include <juce_audio_processors/juce_audio_processors.h>

/** The plug-in's audio processor: buses, the three host parameters, saved state, the STFT filter
    and the editor's UIContext. Construction, state and editor on the message thread; processBlock
    on the audio thread (lock-free, allocation-free after prepareToPlay). */
class QuenvarAudioProcessor : public juce::AudioProcessor
{
public:
    QuenvarAudioProcessor();
    ~QuenvarAudioProcessor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** Frame size N for a host sample rate (Hz). */
    static int fftSizeForSampleRate (double sampleRate) noexcept;

    /** Largest input sample magnitude the filter takes (full scale 1.0); finite samples beyond it
        are clipped to it, non-finite ones taken as silence. */
    static constexpr float maxInputMagnitude = 64.0f;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    static juce::PropertiesFile::Options createSettingsOptions();

    UIContext uiContext;
    juce::AudioProcessorValueTreeState parameters;
    FilterProcessor filter;
    juce::SharedResourcePointer<BrelvaneLookandFeel> lookAndFeel;
    juce::String currentVersion;

private:
    void processChunk (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) noexcept;

    int preparedChunkLimit = 0;

    // Hosts save and restore from whichever thread they like, sometimes two at once; this keeps the
    // version string and the parameters of one save or restore together. Never taken on the audio thread.
    juce::CriticalSection stateLock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuenvarAudioProcessor)
};
