#include "HostEnvironment.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace
{
// Without a JUCEApplication, JUCE does not install its own handlers, and Xlib's default handler
// ends the process on the first protocol error a plug-in's window code may provoke.
int ignoreXError (Display*, XErrorEvent*)
{
    return 0;
}

bool prepareXlib()
{
    const char* displayName = std::getenv ("DISPLAY");

    if (displayName == nullptr || *displayName == '\0')
        return false;

    // The hosted module runs its own JUCE message thread that talks to the same display, so Xlib
    // must be made thread-safe before any connection exists.
    if (XInitThreads() == 0)
        return false;

    XSetErrorHandler (ignoreXError);
    return true;
}
} // namespace

HostEnvironment::HostEnvironment()
    : displayPrepared (prepareXlib()),
      juceInitialiser (std::make_unique<juce::ScopedJuceInitialiser_GUI>())
{
}

HostEnvironment::~HostEnvironment()
{
    juceInitialiser.reset();
}
