#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>

/** One instance of a VST3 plug-in loaded from its bundle through JUCE's VST3 hosting, with the
    few operations our tools need. Loading, preparation, parameters and state: message thread;
    process(): the caller's processing thread (never concurrently with preparation). */
class HostedPlugin
{
public:
    /** Loads the first plug-in class of the bundle. Returns null with a readable reason when the
        bundle is missing, holds no VST3 plug-in or the plug-in cannot be created. */
    static std::unique_ptr<HostedPlugin> load (const juce::File& bundle, double sampleRate, int blockSize, juce::String& error);

    ~HostedPlugin();

    juce::AudioPluginInstance& getInstance() noexcept { return *instance; }
    const juce::PluginDescription& getDescription() const noexcept { return description; }

    /** Asks for the same channel count (1 or 2) on the main input and output. Deactivates first.
        Returns false when the plug-in refuses the layout. */
    bool setChannelCount (int numChannels);

    /** Asks the plug-in's IAudioProcessor directly whether it accepts one input and one output
        bus with these VST3 speaker arrangements, then puts the previous arrangement back. The
        plug-in must not be prepared. */
    bool acceptsArrangement (std::uint64_t inputArrangement, std::uint64_t outputArrangement);

    void prepare (double sampleRate, int maxBlockSize);
    void release();
    int getLatencySamples() const;

    /** Processes one block in place; bypassed asks for the plug-in's own (host) bypass. */
    void process (juce::AudioBuffer<float>& buffer, bool bypassed);

    /** The host-side proxy of a plug-in parameter, found by its display name. */
    juce::AudioProcessorParameter* findParameter (const juce::String& name) const;

    /** Sets a parameter from text in its own units, converted by the plug-in (IEditController::
        getParamValueByString). The value reaches the processor with the next processed block. */
    bool setParameterText (const juce::String& name, const juce::String& text);

    /** The plug-in's text for the parameter's current value (IEditController::getParamStringByValue). */
    juce::String getParameterText (const juce::String& name) const;

    /** The host's whole saved state: JUCE's wrapper of the component and controller states. */
    juce::MemoryBlock getState();
    void setState (const juce::MemoryBlock& state);

    /** The component's own state stream (IComponent::getState), exactly as a host would store it. */
    juce::MemoryBlock getComponentState();

    /** Hands a state stream straight to IComponent::setState (the controller is not told). */
    bool setComponentState (const juce::MemoryBlock& state);

private:
    HostedPlugin (std::unique_ptr<juce::AudioPluginInstance>, const juce::PluginDescription&);

    std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::PluginDescription description;
    juce::MidiBuffer midi;

    JUCE_DECLARE_NON_COPYABLE (HostedPlugin)
};
