/*
 * Sets up a combo box that owns both its caption label and its look-and-feel. The constructor
 * installs the member look-and-feel and attaches the label on the box's left. The destructor
 * detaches the look-and-feel before the members are destroyed. The look-and-feel gives 12-point
 * fonts and draws the box and a filled arrow itself.
 */
#include "editor/ComboBoxWithLabel.h"

ComboBoxWithLabel::BoxLookAndFeel::BoxLookAndFeel()
{
    setColour (juce::ComboBox::outlineColourId, juce::Colour (0xff323232));
    setColour (juce::ComboBox::focusedOutlineColourId, juce::Colour (0xff323232));
    setColour (juce::ComboBox::arrowColourId, juce::Colour (0xffc8c8c8));
    setColour (juce::ComboBox::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::ComboBox::textColourId, juce::Colour (0xff00c8c8));
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff141414));
    setColour (juce::PopupMenu::textColourId, juce::Colour (0xffffffff));
}

ComboBoxWithLabel::BoxLookAndFeel::~BoxLookAndFeel() = default;

juce::Font ComboBoxWithLabel::BoxLookAndFeel::getPopupMenuFont()
{
    return juce::Font (12.0f, juce::Font::plain);
}

juce::Font ComboBoxWithLabel::BoxLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return juce::Font (12.0f, juce::Font::plain);
}

void ComboBoxWithLabel::BoxLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int,
                                                      int, int, juce::ComboBox& box)
{
    // Inside a property panel the box sits flush with its neighbours.
    const auto cornerSize = box.findParentComponentOfClass<juce::ChoicePropertyComponent>() != nullptr ? 0.0f
                                                                                                       : 3.0f;

    g.setColour (box.findColour (juce::ComboBox::backgroundColourId));
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, cornerSize);

    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    // The half-pixel offset and one pixel less of size put the 1-px outline on pixel centres
    // inside the bounds; jmax keeps the size from going negative on an empty box.
    g.drawRoundedRectangle (0.5f, 0.5f, (float) juce::jmax (0, width - 1), (float) juce::jmax (0, height - 1),
                            cornerSize, 1.0f);

    const auto cy = (float) (height / 2);
    juce::Path arrow;
    // The arrow is a filled triangle 10 px wide and 5 px tall, pointing down, with its tip 12 px
    // from the right edge.
    arrow.startNewSubPath ((float) width - 17.0f, cy - 2.0f);
    arrow.lineTo ((float) width - 12.0f, cy + 3.0f);
    arrow.lineTo ((float) width - 7.0f, cy - 2.0f);
    arrow.closeSubPath();

    // The arrow draws at 90% alpha when the box is enabled and 20% when disabled.
    g.setColour (box.findColour (juce::ComboBox::arrowColourId).withAlpha (box.isEnabled() ? 0.9f : 0.2f));
    g.fillPath (arrow);
}

ComboBoxWithLabel::ComboBoxWithLabel()
    : juce::ComboBox (juce::String())
{
    setLookAndFeel (&boxLookAndFeel);
    // Passing true places the label on the box's left, and the label follows the box when it
    // moves.
    label.attachToComponent (this, true);
    label.setFont (juce::Font (12.0f, juce::Font::plain));
    label.setColour (juce::Label::textColourId, juce::Colour (0xffc8c8c8));
}

ComboBoxWithLabel::~ComboBoxWithLabel()
{
    // Members are destroyed before the base ComboBox, so the pointer to boxLookAndFeel is cleared
    // first.
    setLookAndFeel (nullptr);
}
