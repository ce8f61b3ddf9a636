#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Content of the about window: product heading with version, rights notice and two links
    (contact e-mail and web site); transparent. Message thread only. */
class AboutSection : public juce::Component
{
public:
    explicit AboutSection (const juce::String& version);
    ~AboutSection() override;

    void resized() override;

    static const juce::String contactAddress;
    static const juce::String webHost;
    static const juce::String noticeText;

    juce::Label headingLabel;
    juce::HyperlinkButton contactLink;
    juce::Label noticeLabel;
    juce::HyperlinkButton webLink;
    int fontHeight = 12;
    int lineHeight = 12;
    int topMargin = 10;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutSection)
};
