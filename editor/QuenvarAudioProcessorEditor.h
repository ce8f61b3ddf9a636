#pragma once

#include "editor/Controls.h"
#include "editor/HeaderComponent.h"
#include "editor/OverlayComponent.h"
#include "editor/SettingsFooter.h"
#include "editor/SpectrogramWrapper.h"

#include <juce_audio_processors/juce_audio_processors.h>

class QuenvarAudioProcessor;
struct UIContext;

/** The plug-in window (354 x 342 logical pixels): header, waveform display, knobs and UI-scaling
    footer over a dark radial background, plus the about box toggled from the logo. Message thread
    only. */
class QuenvarAudioProcessorEditor : public juce::AudioProcessorEditor
{
public:
    static constexpr int defaultWidth = 354;
    static constexpr int defaultHeight = 342;

    explicit QuenvarAudioProcessorEditor (QuenvarAudioProcessor&);
    ~QuenvarAudioProcessorEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;
    int getControlParameterIndex (juce::Component&) override;

    /** Opens the about box, or closes it when it is open (the header's click callback). */
    void toggleAboutBox();

    UIContext* uiContext;
    Controls controls;
    SpectrogramWrapper spectrogramWrapper;
    SettingsFooter settingsFooter;
    HeaderComponent header;
    juce::Component::SafePointer<AboutWindow> aboutWindow;
    OverlayComponent overlay;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (QuenvarAudioProcessorEditor)
};
