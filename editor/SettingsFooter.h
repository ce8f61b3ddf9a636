#pragma once

#include "editor/ComboBoxWithLabel.h"

struct UIContext;

/** The editor's bottom strip with the "UI Scaling:" choice (80 %, 100 %, 150 %), which sets JUCE's
    global scale factor and stores `ui_scaling` (1, 2, 3) in the user settings; message thread only. */
class SettingsFooter : public juce::Component
{
public:
    explicit SettingsFooter (UIContext&);
    ~SettingsFooter() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Global scale factor of item id 1, 2 or 3. */
    static constexpr float scaleFactors[3] = { 0.8f, 1.0f, 1.5f };

    UIContext* uiContext;
    ComboBoxWithLabel scalingBox;

private:
    void scalingChanged();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsFooter)
};
