/*
 * Builds the header's bypass toggle: a captioned button with two embedded SVG state icons, a
 * tooltip, and an attachment that keeps the button and the `bypass` parameter in step. It then
 * lays the toggle out at the right edge. The button is fully set up before the attachment is made,
 * and the destructor drops the attachment before the button is destroyed.
 */
#include "editor/HeaderControls.h"

#include "BinaryData.h"
#include "engine/PluginParameters.h"
#include "engine/UIContext.h"

HeaderControls::HeaderControls (UIContext& uiContext)
    : context (uiContext)
{
    addAndMakeVisible (bypassButton);

    bypassButton.button.setComponentID (ParameterIds::bypass);

    const auto onIcon = juce::Drawable::createFromImageData (BinaryData::BypassOn_svg,
                                                             (size_t) BinaryData::BypassOn_svgSize);
    const auto offIcon = juce::Drawable::createFromImageData (BinaryData::BypassOff_svg,
                                                              (size_t) BinaryData::BypassOff_svgSize);

    // If either icon fails to parse, no drawables are set and the button keeps its defaults.
    if (onIcon != nullptr && offIcon != nullptr)
        bypassButton.button.setDrawables (*onIcon, *offIcon);

    bypassButton.titleLabel.setText ("Bypass", juce::dontSendNotification);
    bypassButton.button.setTooltip ("bypass all processing");

    bypassAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ButtonAttachment> (
        *context.parameters, ParameterIds::bypass, bypassButton.button);
}

HeaderControls::~HeaderControls()
{
    // The attachment listens to the button, so it goes first.
    bypassAttachment.reset();
}

void HeaderControls::resized()
{
    bypassButton.button.drawableLF.iconInset = 6.0f;

    const auto top = juce::jmin (getHeight(), 3);
    const auto boxWidth = juce::jmin (getWidth(), 50);
    // Example for a 60 x 49 area: top is 3 and the box is 50 wide, so the bounds are (10, 3, 50,
    // 46).
    bypassButton.setBounds (getWidth() - boxWidth, top, boxWidth, getHeight() - top);
}
