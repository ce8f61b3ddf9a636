/*
 * Builds the about content: a two-line heading with the version, a rights notice and two hyperlink
 * buttons whose targets come from the class's static address and host, all in one font and set out
 * in fixed line steps below a top margin.
 */
#include "editor/AboutSection.h"

// Placeholders on the reserved .example domain until the maker has an address and a site of its own.
const juce::String AboutSection::contactAddress = "support@ostrel2.example";
const juce::String AboutSection::webHost = "www.ostrel2.example";
const juce::String AboutSection::noticeText = juce::String::fromUTF8 (
    "\xc2\xa9 2024 Brelvane. All rights reserved.\n"
    "VST is a registered trademark of Steinberg Media Technologies GmbH.");

// The contact link's target is a mailto URL whose subject carries the version, and the web link's
// target is the host under https.
AboutSection::AboutSection (const juce::String& version)
    : contactLink (contactAddress, juce::URL ("mailto:" + contactAddress + "?subject=Ostrel Version:" + version)),
      webLink (webHost, juce::URL ("https://" + webHost))
{
    addAndMakeVisible (headingLabel);
    addAndMakeVisible (contactLink);
    addAndMakeVisible (noticeLabel);
    addAndMakeVisible (webLink);

    const juce::Font font ((float) fontHeight, juce::Font::plain);
    headingLabel.setFont (font);
    contactLink.setFont (font, false, juce::Justification::left);
    noticeLabel.setFont (font);
    webLink.setFont (font, false, juce::Justification::left);

    headingLabel.setText ("Brelvane Ostrel\nVersion: " + version, juce::dontSendNotification);
    noticeLabel.setText (noticeText, juce::dontSendNotification);

    // This matches the 200 by 160 window that holds the content.
    setSize (200, 160);
}

AboutSection::~AboutSection() = default;

// Rows are counted in lineHeight steps: the heading takes rows 0 and 1, the notice rows 3 to 7,
// and the links rows 9 and 10. With lineHeight 12 and topMargin 10, the web link sits at y = 130.
void AboutSection::resized()
{
    const auto w = getWidth() - 20;

    headingLabel.setBounds (10, topMargin, w, 2 * lineHeight);
    noticeLabel.setBounds (10, 3 * lineHeight + topMargin, w, 5 * lineHeight);
    contactLink.setBounds (15, 9 * lineHeight + topMargin, w, lineHeight);
    webLink.setBounds (15, 10 * lineHeight + topMargin, w, lineHeight);
}
