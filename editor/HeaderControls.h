#pragma once

#include "editor/TitledToggleDrawableButton.h"

#include <juce_audio_processors/juce_audio_processors.h>

struct UIContext;

/** The header's right-hand group: the "Bypass" toggle attached to the parameter `bypass`;
    message thread only. */
class HeaderControls : public juce::Component
{
public:
    explicit HeaderControls (UIContext&);
    ~HeaderControls() override;

    void resized() override;

    TitledToggleDrawableButton bypassButton;
    std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment> bypassAttachment;

private:
    UIContext& context;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeaderControls)
};
