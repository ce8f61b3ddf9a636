#pragma once

#include "editor/ToggleDrawableButton.h"

/** A ToggleDrawableButton with a 13-pixel caption above it; message thread only. */
class TitledToggleDrawableButton : public juce::Component
{
public:
    TitledToggleDrawableButton();
    ~TitledToggleDrawableButton() override;

    void resized() override;

    ToggleDrawableButton button;
    juce::Label titleLabel;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TitledToggleDrawableButton)
};
