#pragma once

#include "editor/BrelvaneKnob.h"

struct UIContext;

/** The strip holding the "Sensitivity" (%) and "Reduction" (dB) knobs, attached to the parameters
    `sensitivity` and `max_reduction`; message thread only. */
class Controls : public juce::Component
{
public:
    explicit Controls (UIContext&);
    ~Controls() override;

    void resized() override;

    BrelvaneKnob sensitivityKnob;
    BrelvaneKnob reductionKnob;

private:
    UIContext& uiContext;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Controls)
};
