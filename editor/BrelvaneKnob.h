#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

/** Rotary knob drawn as a dark track and a teal-to-cyan value arc, with its title above and its
    editable value text inside the ring; a click without drag jumps to the clicked direction.
    Values are in the attached parameter's units. Message thread only. */
class BrelvaneKnob : public juce::Slider
{
public:
    /** The knob's own look-and-feel: arcs, value text box and its placement, buttons (message thread). */
    class BrelvaneNewKnobLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        BrelvaneNewKnobLookAndFeel();
        ~BrelvaneNewKnobLookAndFeel() override;

        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
        void drawButtonText (juce::Graphics&, juce::TextButton&, bool shouldDrawButtonAsHighlighted,
                             bool shouldDrawButtonAsDown) override;
        void drawRotarySlider (juce::Graphics&, int x, int y, int width, int height, float sliderPosProportional,
                               float rotaryStartAngle, float rotaryEndAngle, juce::Slider&) override;
        juce::Label* createSliderTextBox (juce::Slider&) override;
        juce::Slider::SliderLayout getSliderLayout (juce::Slider&) override;

        /** The slider's current value text box (owned by the slider); null until it first asks for one. */
        juce::Label* valueLabel = nullptr;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrelvaneNewKnobLookAndFeel)
    };

    BrelvaneKnob();
    ~BrelvaneKnob() override;

    void mouseUp (const juce::MouseEvent&) override;

    /** Gives the title, and the value text box when one exists, a plain 14-point font. */
    void setLabelFonts();

    juce::Label titleLabel;
    BrelvaneNewKnobLookAndFeel knobLookAndFeel;
    std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment> attachment;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrelvaneKnob)
};
