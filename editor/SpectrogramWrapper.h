#pragma once

#include "editor/LiveWaveformComponent.h"
#include "editor/SpectrogramComponent.h"

struct UIContext;

/** The editor's display area: owns the waveform view and three spectrogram views, drains the display
    FIFOs into the shown view every 20 ms and resets the views on every user-settings change.
    Message thread only; the only consumer of the UIContext display FIFOs. */
class SpectrogramWrapper : public juce::Component,
                           public juce::Timer,
                           public juce::ChangeListener
{
public:
    explicit SpectrogramWrapper (UIContext&);
    ~SpectrogramWrapper() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void timerCallback() override;

    /** Back to the waveform view with empty traces, empty spectrum FIFOs and black spectrograms. */
    void resetViews();

    UIContext* context;
    int mode = 2;
    SpectrogramComponent inputView;
    SpectrogramComponent outputView;
    SpectrogramComponent removedView;
    LiveWaveformComponent waveformView;

private:
    bool drainSpectrum (SpectrumDisplayFifo&, SpectrogramComponent&);
    void drainSamples();

    juce::PropertiesFile* userSettings = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpectrogramWrapper)
};
