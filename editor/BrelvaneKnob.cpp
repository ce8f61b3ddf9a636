/*
 * Gives the rotary knob its look and its click behaviour. A nested look-and-feel draws buttons
 * with a drop shadow and draws the knob as a dark track ring with a gradient arc up to the value.
 * It also keeps a pointer to the value text box it creates, so the knob can restyle that box and
 * test clicks against it. The knob installs that look-and-feel, a member of its own, on itself and
 * puts a title label above. On a click without a drag it either opens the value editor or jumps
 * the value to the clicked angle.
 */
#include "editor/BrelvaneKnob.h"

#include <cmath>

namespace
{
constexpr float trackStrokeWidth = 6.0f;

// One stroke is shared by both arcs and built on first use: 6 px wide, with butt ends so the value
// arc stops exactly at its angle.
const juce::PathStrokeType& arcStroke()
{
    static const juce::PathStrokeType stroke (trackStrokeWidth, juce::PathStrokeType::curved,
                                              juce::PathStrokeType::butt);
    return stroke;
}
} // namespace

//==============================================================================
BrelvaneKnob::BrelvaneNewKnobLookAndFeel::BrelvaneNewKnobLookAndFeel()
{
    setColour (juce::Slider::thumbColourId, juce::Colours::red);
}

BrelvaneKnob::BrelvaneNewKnobLookAndFeel::~BrelvaneNewKnobLookAndFeel() = default;

void BrelvaneKnob::BrelvaneNewKnobLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                                                     const juce::Colour& backgroundColour, bool,
                                                                     bool shouldDrawButtonAsDown)
{
    const auto down = shouldDrawButtonAsDown ? 1 : 0;
    const auto w = button.getWidth();
    const auto h = button.getHeight();
    // The shadow is offset by up to 4 px, and by less on a button narrower or shorter than that.
    const auto ox = juce::jmin (w, 4);
    const auto oy = juce::jmin (h, 4);

    g.setColour (juce::Colours::darkgrey.withAlpha ((juce::uint8) 0x80));
    g.fillRect (ox, oy, w - ox, h - oy);

    g.setColour (backgroundColour);
    // The face sits 4 px up and left of the shadow and moves 2 px toward it when pressed. On a 40
    // by 20 button the shadow covers (4,4) to (40,20) and the face (0,0) to (36,16), or (2,2) to
    // (38,18) when down.
    g.fillRect (ox - 4 + 2 * down, oy - 4 + 2 * down, w - ox, h - oy);
}

void BrelvaneKnob::BrelvaneNewKnobLookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool,
                                                               bool shouldDrawButtonAsDown)
{
    const auto down = shouldDrawButtonAsDown ? 1 : 0;
    const auto font = getTextButtonFont (button, button.getHeight());
    g.setFont (font);

    const auto colourId = button.getToggleState() ? juce::TextButton::textColourOnId
                                                  : juce::TextButton::textColourOffId;
    // A disabled button draws its text at half alpha.
    g.setColour (button.findColour (colourId).withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));

    const auto w = button.getWidth();
    const auto h = button.getHeight();
    const auto yIndent = juce::jmin (4, button.proportionOfHeight (0.3f));
    const auto cornerSize = juce::jmin (w, h) / 2;
    const auto fontHeight = juce::roundToInt (font.getHeight() * 0.6f);
    const auto leftIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const auto rightIndent = juce::jmin (fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));
    const auto textWidth = w - leftIndent - rightIndent;

    // The text shifts 2 px with the face when pressed, and is skipped when the indents leave no
    // width.
    if (textWidth > 0)
        g.drawFittedText (button.getButtonText(), leftIndent + 2 * down, yIndent + 2 * down, textWidth,
                          h - yIndent * 2 - 4, juce::Justification::centred, 2, 0.0f);
}

void BrelvaneKnob::BrelvaneNewKnobLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width,
                                                                 int height, float sliderPos,
                                                                 float rotaryStartAngle, float rotaryEndAngle,
                                                                 juce::Slider& slider)
{
    // The value text's extra height over 12 px comes off the top, so a larger text keeps clear of the ring.
    auto t = 0;

    // valueLabel stays null until createSliderTextBox has run; after that, t is the text height
    // above 12, so a 14 px font gives 2.
    if (valueLabel != nullptr)
        t = (int) juce::jmax (valueLabel->getFont().getHeight() - 12.0f, 0.0f);

    const auto left = x + 3;
    const auto top = y + t;
    // The ring area is inset 3 px on the left, right and bottom and t px at the top, with each
    // size clamped at zero.
    const auto w = juce::jmax (juce::jmax (width - 3, 0) - 3, 0);
    const auto h = juce::jmax (juce::jmax (height - 3, 0) - t, 0);

    // The radius leaves 3 px inside half the smaller side, room for half the 6 px stroke: w = 60
    // and h = 50 give 22.
    const auto radius = (float) ((double) juce::jmin (w, h) / 2.0 - 3.0);
    const auto cx = (float) left + (float) w / 2.0f;
    const auto cy = (float) top + (float) h / 2.0f;

    juce::Path track;
    track.addCentredArc (cx, cy, radius, radius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour (juce::Colour (0xff282828));
    g.strokePath (track, arcStroke());

    const auto angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);

    // A disabled knob shows only the empty track.
    if (! slider.isEnabled())
        return;

    juce::Path valueArc;
    valueArc.addCentredArc (cx, cy, radius, radius, 0.0f, rotaryStartAngle, angle, true);
    // The gradient runs horizontally, 5 px in from each side of the ring, so the arc's colour
    // follows its x position rather than its angle.
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff00bebe), cx - radius + 5.0f, cy,
                                             juce::Colour (0xffb4ffff), cx + radius - 5.0f, cy, false));
    g.strokePath (valueArc, arcStroke());
}

juce::Label* BrelvaneKnob::BrelvaneNewKnobLookAndFeel::createSliderTextBox (juce::Slider& slider)
{
    auto* label = juce::LookAndFeel_V4::createSliderTextBox (slider);

    // Presses on the value text belong to the knob: a drag there turns it, a click opens the editor.
    label->setInterceptsMouseClicks (false, false);
    // The box is kept so drawRotarySlider, setLabelFonts and mouseUp can reach it; the pointer is
    // replaced whenever the slider asks for a new box.
    valueLabel = label;
    return label;
}

juce::Slider::SliderLayout BrelvaneKnob::BrelvaneNewKnobLookAndFeel::getSliderLayout (juce::Slider& slider)
{
    // Starts from the V2 layout, narrows the box by 8 px, centres it horizontally and lifts it so
    // its bottom sits at the slider's vertical middle: a 12 px box on a 100 px slider spans y 38
    // to 50.
    auto layout = juce::LookAndFeel_V2::getSliderLayout (slider);
    auto& box = layout.textBoxBounds;

    box.setWidth (box.getWidth() - 8);
    box.setX ((slider.getWidth() - box.getWidth()) / 2);
    box.setY (slider.getHeight() / 2 - box.getHeight());
    return layout;
}

//==============================================================================
BrelvaneKnob::BrelvaneKnob()
{
    // Each knob draws through its own member look-and-feel, so each knob keeps its own valueLabel
    // pointer.
    setLookAndFeel (&knobLookAndFeel);
    setSliderStyle (juce::Slider::RotaryVerticalDrag);
    // This makes an editable 50 by 12 box, which getSliderLayout then narrows and moves.
    setTextBoxStyle (juce::Slider::TextBoxBelow, false, 50, 12);
    setNumDecimalPlacesToDisplay (1);
    setColour (juce::Slider::backgroundColourId, juce::Colour (0xff0f0f0f));
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colour (0x000f0f0f));

    addAndMakeVisible (titleLabel);
    titleLabel.setText ({}, juce::dontSendNotification);
    titleLabel.setFont (juce::Font (14.0f, juce::Font::plain));
    titleLabel.setJustificationType (juce::Justification::centred);
    // Passing false places the title above the knob rather than to its left.
    titleLabel.attachToComponent (this, false);
}

BrelvaneKnob::~BrelvaneKnob()
{
    // The slider must stop using knobLookAndFeel before that member goes.
    setLookAndFeel (nullptr);
    attachment.reset();
}

// Both labels go back to 14 px, the value box only once it exists.
void BrelvaneKnob::setLabelFonts()
{
    titleLabel.setFont (juce::Font (14.0f, juce::Font::plain));

    if (knobLookAndFeel.valueLabel != nullptr)
        knobLookAndFeel.valueLabel->setFont (juce::Font (14.0f, juce::Font::plain));
}

void BrelvaneKnob::mouseUp (const juce::MouseEvent& e)
{
    juce::Slider::mouseUp (e);

    auto* valueLabel = knobLookAndFeel.valueLabel;

    // A drag has already moved the value through the slider, so only a plain click goes further.
    if (valueLabel == nullptr || e.mouseWasDraggedSinceMouseDown())
        return;

    const auto downPosition = e.getMouseDownPosition();
    const juce::Point<int> p (juce::roundToInt (downPosition.x), juce::roundToInt (downPosition.y));

    // A click on the value text opens its editor, because the label itself passes presses through
    // to the knob.
    if (valueLabel->getBounds().contains (p))
    {
        valueLabel->showEditor();
        return;
    }

    // Clicked direction in the slider's convention (clockwise from 12 o'clock), in [pi, 3 pi) where the
    // rotary start and end angles lie.
    const auto dx = (float) (getWidth() / 2 - p.x);
    const auto dy = (float) (getHeight() / 2 - p.y);
    // A point directly above the centre gives 2 pi, to the right 5 pi / 2, to the left 3 pi / 2,
    // and straight below pi. Points below and right of the centre come out under pi and are
    // wrapped to between 5 pi / 2 and 3 pi.
    auto a = std::atan2 (dy, dx) - 1.5707964f + 6.2831855f;

    if (a < 3.1415927f)
        a += 6.2831855f;

    const auto params = getRotaryParameters();
    auto q = (a - params.startAngleRadians) / (params.endAngleRadians - params.startAngleRadians);
    // A click before the start angle gives the minimum and one past the end the maximum. With a
    // sweep of 1.2 pi to 2.8 pi, a click at 12 o'clock (2 pi) gives q = 0.5, while one at 6
    // o'clock (pi) falls below 0.
    q = q < 0.0f ? 0.0f : juce::jmin (q, 1.0f);

    // The proportion goes through the slider's range and skew, and sendNotification passes the new
    // value on to the slider's listeners.
    setValue (proportionOfLengthToValue ((double) q), juce::sendNotification);
}
