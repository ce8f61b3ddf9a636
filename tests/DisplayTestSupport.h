// Tests that need a screen (JUCE lays windows out on the main display) report themselves skipped
// where there is none, as under a plain ctest on a machine without an X server. Run the suite under
// xvfb-run to include them.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace displaytest
{
/** True when JUCE found a display to put windows on. Message thread. */
inline bool hasDisplay()
{
    return juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}
} // namespace displaytest

/** Ends the calling test as skipped when there is no display. */
#define SKIP_WITHOUT_DISPLAY()                                          \
 do                                                                     \
 {                                                                      \
  if (! displaytest::hasDisplay())                                      \
   GTEST_SKIP() << "no display to put windows on (run under xvfb-run)"; \
 } while (false)
