#pragma once

#include <juce_events/juce_events.h>

#include <memory>

/** Process-wide setup for a console VST3 host: Xlib thread support and a non-fatal X error
    handler (when a display is set), then JUCE's GUI initialiser. Message thread only; create one
    on the main thread before loading any plug-in and keep it alive until every plug-in is gone. */
class HostEnvironment
{
public:
    HostEnvironment();
    ~HostEnvironment();

    /** True when an X display was named and Xlib was prepared for it. */
    bool hasDisplay() const noexcept { return displayPrepared; }

private:
    bool displayPrepared = false;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInitialiser;

    JUCE_DECLARE_NON_COPYABLE (HostEnvironment)
};
