/*
 * Shows the about content in a fixed-size dialog with no title bar that owns its content, and
 * deletes itself on close, on Escape, or when focus moves to the named window.
 */
#include "editor/AboutWindow.h"

#include "editor/AboutSection.h"

AboutWindow::AboutWindow (const juce::String& title, const juce::String& version)
    : juce::DialogWindow (title, juce::Colour (0xff141414), true, false, 1.0f)
{
    setSize (200, 160);
    setResizable (false, false);
    // Passing true sizes the window to fit its content.
    setContentOwned (new AboutSection (version), true);
    setTitleBarHeight (0);
    setVisible (true);
}

AboutWindow::~AboutWindow() = default;

void AboutWindow::focusLost (juce::Component::FocusChangeType)
{
    // Focus passing to the plug-in's own window closes the box; anything else leaves it open.
    if (auto* active = juce::TopLevelWindow::getActiveTopLevelWindow())
        if (active->getName().equalsIgnoreCase ("Ostrel2"))
            delete this;
}

void AboutWindow::closeButtonPressed()
{
    delete this;
}

bool AboutWindow::escapeKeyPressed()
{
    delete this;
    return true;
}
