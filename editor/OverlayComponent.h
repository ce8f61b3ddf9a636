#pragma once

#include "editor/AboutWindow.h"

/** Full-size translucent veil shown while the about window is open; a press on it closes the box.
    Message thread only. */
class OverlayComponent : public juce::Component
{
public:
    explicit OverlayComponent (juce::Component::SafePointer<AboutWindow>& aboutWindow);
    ~OverlayComponent() override;

    void mouseDown (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

private:
    juce::Component::SafePointer<AboutWindow>& aboutWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OverlayComponent)
};
