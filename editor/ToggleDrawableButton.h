#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A toggle button drawn as one of two vector icons (one per toggle state), fitted into its box
    less an inset; message thread only. */
class ToggleDrawableButton : public juce::ToggleButton
{
public:
    /** Draws the state's icon, rasterised at its natural size and resampled for the display. */
    class ToggleDrawableButtonLF : public juce::LookAndFeel_V3
    {
    public:
        ToggleDrawableButtonLF();
        ~ToggleDrawableButtonLF() override;

        void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                               bool shouldDrawButtonAsDown) override;
        void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool ticked,
                          bool isEnabled, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

        std::unique_ptr<juce::Drawable> offDrawable;
        std::unique_ptr<juce::Drawable> onDrawable;
        /** Logical pixels taken once off the box width and height before the icon is fitted. */
        float iconInset = 0.0f;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ToggleDrawableButtonLF)
    };

    ToggleDrawableButton();
    ~ToggleDrawableButton() override;

    /** Stores copies of the two icons; the caller keeps its own. */
    void setDrawables (const juce::Drawable& onState, const juce::Drawable& offState);

    /** Resamples image to width x height logical pixels at the display's pixel density, halving
        step by step while it is more than twice as large. */
    static juce::Image scaleImageForDisplay (const juce::Image& image, int width, int height);

    ToggleDrawableButtonLF drawableLF;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ToggleDrawableButton)
};
