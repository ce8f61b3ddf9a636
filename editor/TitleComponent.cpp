/*
 * A white title label whose font is built from the embedded Montserrat Bold data at height 25. The
 * label keeps the typeface pointer as a member until destruction.
 */
#include "editor/TitleComponent.h"

#include "BinaryData.h"

TitleComponent::TitleComponent()
    : juce::Label (juce::String(), juce::String())
{
    typeface = juce::Typeface::createSystemTypefaceFor (BinaryData::MontserratBold_ttf,
                                                        (size_t) BinaryData::MontserratBold_ttfSize);

    juce::Font titleFont (typeface);
    titleFont.setHeight (25.0f);
    setFont (titleFont);
    setColour (juce::Label::textColourId, juce::Colours::white);
}

TitleComponent::~TitleComponent()
{
    typeface = nullptr;
}
