/*
 * A translucent veil that deletes the about window through the editor's shared SafePointer when
 * pressed, then hides itself.
 */
#include "editor/OverlayComponent.h"

OverlayComponent::OverlayComponent (juce::Component::SafePointer<AboutWindow>& window)
    : aboutWindow (window)
{
}

OverlayComponent::~OverlayComponent() = default;

void OverlayComponent::mouseDown (const juce::MouseEvent&)
{
    if (auto* window = aboutWindow.getComponent())
        delete window;

    setVisible (false);
}

void OverlayComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0x33ffffff));
}
