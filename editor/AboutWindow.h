#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The 200 x 160 about panel: a title-less dialog window made a child of the editor (never a desktop
    window); it deletes itself on Escape or when focus passes to the plug-in's window. Message
    thread only. */
class AboutWindow : public juce::DialogWindow
{
public:
    AboutWindow (const juce::String& title, const juce::String& version);
    ~AboutWindow() override;

    void focusLost (juce::Component::FocusChangeType) override;
    void closeButtonPressed() override;
    bool escapeKeyPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AboutWindow)
};
