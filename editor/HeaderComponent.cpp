/*
 * Lays out the header's logo, title and knob strip in one row and forwards presses on the logo to
 * onClick. The header draws nothing itself and passes clicks through to its children.
 */
#include "editor/HeaderComponent.h"

#include "BinaryData.h"

HeaderComponent::HeaderComponent (UIContext& context)
    : logo (juce::String()), controls (context)
{
    addAndMakeVisible (title);
    title.setText (juce::String::fromUTF8 ("Ostrel\xe2\x80\x8a\xc2\xb2"), juce::dontSendNotification);
    title.setJustificationType (juce::Justification::bottomLeft);
    title.setBorderSize (juce::BorderSize<int> (0, 2, 0, 0));

    addAndMakeVisible (logo);
    addAndMakeVisible (controls);

    logoImage = juce::ImageCache::getFromMemory (BinaryData::Logo_png, BinaryData::Logo_pngSize);
    logo.setImage (logoImage, juce::RectanglePlacement::centred);

    // Presses on the logo come here through the listener; the header itself lets clicks through.
    logo.addMouseListener (this, false);
    setInterceptsMouseClicks (false, true);
}

HeaderComponent::~HeaderComponent()
{
    // Removes the listener added in the constructor before the logo member is destroyed.
    logo.removeMouseListener (this);
}

void HeaderComponent::mouseDown (const juce::MouseEvent&)
{
    // Presses do nothing while onClick is unset.
    if (onClick != nullptr)
        onClick();
}

void HeaderComponent::paint (juce::Graphics&)
{
}

void HeaderComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    // The logo takes up to 48 px, the title up to 150 and the controls up to 250, aligned right.
    // e.g. a width of 500 leaves a gap from 198 to 250, while at 400 the controls take 202 px from
    // x 198.
    const auto logoWidth = juce::jmin (w, 48);
    logo.setBounds (0, 0, logoWidth, h);

    auto rest = w - logoWidth;
    const auto titleWidth = juce::jmin (rest, 150);
    title.setBounds (logoWidth, 0, titleWidth, h);

    rest -= titleWidth;
    const auto controlsWidth = juce::jmin (rest, 250);
    controls.setBounds (w - controlsWidth, 0, controlsWidth, h);
}
