/*
 * Builds the two knobs, binds each to its parameter through a slider attachment and gives them
 * titles. It then replaces the reduction knob's text conversion, so the top value shows as INF and
 * typing INF maps back to it. resized centres both fixed-size knobs in two equal cells below a
 * title band.
 */
#include "editor/Controls.h"

#include "engine/PluginParameters.h"
#include "engine/UIContext.h"

namespace
{
constexpr int knobWidth = 100;
constexpr int knobHeight = 72;
constexpr int titleBand = 25;
constexpr int sideMargin = 40;
constexpr const char* unlimitedReductionText = "INF";

juce::String reductionTextFromValue (double value)
{
    // The top of the range removes without limit; the step below it is held as 39.900001... (a float step
    // widened to double) and reads INF too, while 39.8 does not.
    if (value > (double) unlimitedReductionDb - 0.1)
        return unlimitedReductionText;

    // e.g. 12.5 reads "12.5dB".
    return juce::String (value) + "dB";
}

double reductionValueFromText (const juce::String& text)
{
    if (text.equalsIgnoreCase (unlimitedReductionText))
        return unlimitedReductionDb;

    // Drops every d and B character, so "12dB" and "12 dB" both read 12; text without a leading
    // number reads 0.
    return text.removeCharacters ("dB").getDoubleValue();
}
} // namespace

Controls::Controls (UIContext& context)
    : uiContext (context)
{
    addAndMakeVisible (sensitivityKnob);
    addAndMakeVisible (reductionKnob);

    // The context's parameter state must already exist when the strip is built.
    auto& state = *uiContext.parameters;

    sensitivityKnob.attachment =
        std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, ParameterIds::sensitivity,
                                                                                sensitivityKnob);
    sensitivityKnob.setComponentID (ParameterIds::sensitivity);

    reductionKnob.attachment =
        std::make_unique<juce::AudioProcessorValueTreeState::SliderAttachment> (state, ParameterIds::maxReduction,
                                                                                reductionKnob);
    reductionKnob.setComponentID (ParameterIds::maxReduction);

    sensitivityKnob.titleLabel.setText ("Sensitivity", juce::dontSendNotification);
    sensitivityKnob.setTextValueSuffix ("%");
    sensitivityKnob.setLabelFonts();

    reductionKnob.titleLabel.setText ("Reduction", juce::dontSendNotification);
    reductionKnob.setLabelFonts();

    // Replaces the conversions that the attachment installed.
    reductionKnob.textFromValueFunction = reductionTextFromValue;
    reductionKnob.valueFromTextFunction = reductionValueFromText;
    // Refreshes the shown text with the new function; until this call the knob still shows the
    // attachment's formatting.
    reductionKnob.updateText();
}

Controls::~Controls() = default;

void Controls::resized()
{
    auto cells = getLocalBounds();
    cells.removeFromTop (titleBand);
    cells.reduce (sideMargin, 0);

    // e.g. 400 px wide: 40 px off each side leaves 320, which splits into two 160-px cells; with
    // an odd width the leftover pixel stays unused.
    const auto half = cells.getWidth() / 2;
    const auto left = cells.removeFromLeft (half);
    const auto right = cells.removeFromLeft (half);

    const auto place = [] (juce::Component& knob, juce::Rectangle<int> cell) {
        // Centres the 100 x 72 knob in its cell, e.g. a 160 x 75 cell at (40, 25) gives x 70 and y
        // 26. A cell smaller than the knob gives a negative offset, and the knob spills past the
        // cell.
        knob.setBounds ((int) ((double) (cell.getWidth() - knobWidth) * 0.5 + (double) cell.getX()),
                        (int) ((double) (cell.getHeight() - knobHeight) * 0.5 + (double) cell.getY()),
                        knobWidth, knobHeight);
    };

    place (sensitivityKnob, left);
    place (reductionKnob, right);
}
