/*
 * Offers three scale choices and applies the chosen one through JUCE's global scale factor. It
 * also writes the item id to `ui_scaling` in the user settings, and the constructor reads it back
 * from there. Item ids 1 to 3 index scaleFactors at id - 1.
 */
#include "editor/SettingsFooter.h"

#include "engine/UIContext.h"

SettingsFooter::SettingsFooter (UIContext& context)
    : uiContext (&context)
{
    addAndMakeVisible (scalingBox);
    scalingBox.label.setText ("UI Scaling:", juce::dontSendNotification);

    scalingBox.addItem ("80%", 1);
    scalingBox.addItem ("100%", 2);
    scalingBox.addItem ("150%", 3);

    scalingBox.onChange = [this] { scalingChanged(); };

    // Asynchronous, so the stored scale is applied once the editor has been built.
    auto* settings = uiContext->appProperties.getUserSettings();
    // If the settings are missing or hold no `ui_scaling` key, item 2 (100%) is selected.
    scalingBox.setSelectedId (settings != nullptr ? settings->getIntValue ("ui_scaling", 2) : 2,
                              juce::sendNotificationAsync);
}

SettingsFooter::~SettingsFooter() = default;

void SettingsFooter::scalingChanged()
{
    const auto id = scalingBox.getSelectedId();

    // When nothing is selected, the id is 0, so the scale stays as it was; that 0 is still stored
    // below.
    if (id >= 1 && id <= 3)
        juce::Desktop::getInstance().setGlobalScaleFactor (scaleFactors[id - 1]);

    if (auto* settings = uiContext->appProperties.getUserSettings())
        settings->setValue ("ui_scaling", id);
}

void SettingsFooter::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
    g.setColour (juce::Colour (0xff1e1e1e));
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, (float) getWidth(), 1.0f), 1.0f);
}

void SettingsFooter::resized()
{
    auto area = getLocalBounds();
    // The top two rows stay free for the one-pixel divider that paint draws.
    area.removeFromTop (juce::jmin (2, area.getHeight()));
    area.removeFromRight (5);
    scalingBox.setBounds (area.removeFromRight (60));
}
