/*
 * Implements the editor's shared look-and-feel. The constructor loads the embedded typeface, makes
 * it the default sans-serif face and sets the colour scheme. The overrides draw toggle buttons
 * with a rounded tick box, enlarge alert windows built by the V2 code, and lay out popup-menu
 * items and their ideal sizes. Combo boxes are reduced to a bottom-aligned label plus a small
 * chevron after the text. Popup-menu drawing and sizing both clamp getPopupMenuFont() to the item
 * height, so measured and drawn items agree.
 */
#include "editor/BrelvaneLookandFeel.h"

#include "BinaryData.h"

namespace
{
// Builds a plain-style font of the given height; getComboBoxFont and the combo-box text
// measurement both use it, so the chevron offset matches the drawn label text.
juce::Font plainFont (float height)
{
    return juce::Font (height, juce::Font::plain);
}
} // namespace

BrelvaneLookandFeel::BrelvaneLookandFeel()
{
    // Loads the font data embedded in the binary; the typeface is held in defaultTypeface for this
    // object's lifetime while it serves as the default sans-serif face.
    defaultTypeface = juce::Typeface::createSystemTypefaceFor (BinaryData::RobotoRegular_ttf,
                                                               (size_t) BinaryData::RobotoRegular_ttfSize);
    setDefaultSansSerifTypeface (defaultTypeface);

    setColour (juce::AlertWindow::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xff464646));
    setColour (juce::ProgressBar::foregroundColourId, juce::Colour (0xff00ffff));
    setColour (juce::Slider::thumbColourId, juce::Colour (0xff00ffff));
    setColour (juce::TextButton::buttonColourId, juce::Colour (0xff000000));
    setColour (juce::TextEditor::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::TextEditor::outlineColourId, juce::Colour (0xffffffff));
    setColour (juce::ComboBox::outlineColourId, juce::Colour (0xff00ffff));
    setColour (juce::HyperlinkButton::textColourId, juce::Colour (0xff00c8e6));
    setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::PopupMenu::backgroundColourId, juce::Colour (0xff000000));
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour (0xff141414));
    setColour (juce::PopupMenu::textColourId, juce::Colour (0xffffffff));
    setColour (juce::TableHeaderComponent::textColourId, juce::Colour (0xffffffff));
    setColour (juce::TableHeaderComponent::backgroundColourId, juce::Colour (0xff1e1e1e));
    setColour (juce::TableHeaderComponent::outlineColourId, juce::Colour (0xff000000));
    setColour (juce::TableHeaderComponent::highlightColourId, juce::Colour (0xff000000));
    setColour (juce::ScrollBar::thumbColourId, juce::Colour (0xff00ffff));
}

BrelvaneLookandFeel::~BrelvaneLookandFeel()
{
    // Drops this object's reference to the reference-counted typeface; it is freed once no other
    // reference remains.
    defaultTypeface = nullptr;
}

void BrelvaneLookandFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                            bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // Caption height is 75% of the button height, capped at 12, so a 16-px button gets 12 and a
    // 12-px button gets 9; the tick box is a square 10% wider than that.
    const auto fontSize = juce::jmin (12.0f, (float) button.getHeight() * 0.75f);
    const auto tickWidth = fontSize * 1.1f;

    // The tick box sits 4 px from the left and is centred vertically, e.g. a 13.2-px box in a
    // 20-px button starts at y 3.4.
    drawTickBox (g, button, 4.0f, ((float) button.getHeight() - tickWidth) * 0.5f, tickWidth, tickWidth,
                 button.getToggleState(), button.isEnabled(), shouldDrawButtonAsHighlighted,
                 shouldDrawButtonAsDown);

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (fontSize);

    // Only the caption fades; the tick box above keeps full opacity.
    if (! button.isEnabled())
        g.setOpacity (0.5f);

    // The caption starts 10 px past the rounded tick width and keeps 2 px clear on the right; it
    // may wrap to up to 10 lines when it does not fit on one.
    g.drawFittedText (button.getButtonText(),
                      button.getLocalBounds().withTrimmedLeft (juce::roundToInt (tickWidth) + 10).withTrimmedRight (2),
                      juce::Justification::centredLeft, 10);
}

void BrelvaneLookandFeel::changeToggleButtonWidthToFitText (juce::ToggleButton& button)
{
    // Width is the caption width in a plain font of up to 15 points, plus the rounded tick width,
    // plus 14 px of margin; e.g. a 16-px-high button measures at 12 points, adds a 13-px tick and
    // gets text width + 27. The height is left unchanged.
    const auto fontSize = juce::jmin (15.0f, (float) button.getHeight() * 0.75f);
    const auto tickWidth = fontSize * 1.1f;
    const auto textWidth = (int) std::ceil (plainFont (fontSize).getStringWidthFloat (button.getButtonText()));

    button.setSize (textWidth + juce::roundToInt (tickWidth) + 14, button.getHeight());
}

// Draws a 1-px rounded outline in the tickDisabledColourId colour in every state and, when ticked,
// a filled circle inset 3 px; the enabled, highlighted and down flags do not change the drawing.
void BrelvaneLookandFeel::drawTickBox (juce::Graphics& g, juce::Component& component, float x, float y, float w,
                                       float h, bool ticked, bool, bool, bool)
{
    g.setColour (component.findColour (juce::ToggleButton::tickDisabledColourId));
    g.drawRoundedRectangle (x, y, w, h, 4.0f, 1.0f);

    if (ticked)
    {
        g.setColour (juce::Colour (0xff00ffff));
        // jmax keeps the circle size from going negative for boxes smaller than 6 px.
        g.fillEllipse (x + 3.0f, y + 3.0f, juce::jmax (w - 6.0f, 0.0f), juce::jmax (h - 6.0f, 0.0f));
    }
}

juce::AlertWindow* BrelvaneLookandFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                           const juce::String& button1,
                                                           const juce::String& button2,
                                                           const juce::String& button3,
                                                           juce::MessageBoxIconType iconType, int numButtons,
                                                           juce::Component* associatedComponent)
{
    // Starts from the LookAndFeel_V2 layout rather than the one inherited through V4.
    auto* window = juce::LookAndFeel_V2::createAlertWindow (title, message, button1, button2, button3, iconType,
                                                            numButtons, associatedComponent);

    // Extra room above and below the V2 layout; the buttons move with the lower edge.
    const auto bounds = window->getBounds();
    // e.g. a window at y 100 with height 200 becomes y 90 with height 220; the buttons then move
    // 10 px down inside it, so on screen they stay put while 10 more px open below them.
    window->setBounds (bounds.getX(), bounds.getY() - 10, bounds.getWidth(), bounds.getHeight() + 20);

    // Only TextButton children are moved; every other child keeps its offset from the window's
    // top.
    for (auto* child : window->getChildren())
        if (dynamic_cast<juce::TextButton*> (child) != nullptr)
            child->setTopLeftPosition (child->getX(), child->getY() + 10);

    return window;
}

// Alert title text is 17-point bold, the message is 14-point plain and other alert text is
// 16-point plain.
juce::Font BrelvaneLookandFeel::getAlertWindowTitleFont()
{
    return juce::Font (17.0f, juce::Font::bold);
}

juce::Font BrelvaneLookandFeel::getAlertWindowMessageFont()
{
    return plainFont (14.0f);
}

juce::Font BrelvaneLookandFeel::getAlertWindowFont()
{
    return plainFont (16.0f);
}

void BrelvaneLookandFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area,
                                             bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                             bool hasSubMenu, const juce::String& text,
                                             const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                             const juce::Colour* textColourToUse)
{
    if (isSeparator)
    {
        auto r = area.reduced (5, 0);
        r.removeFromTop (juce::roundToInt ((float) r.getHeight() * 0.5f - 0.5f));

        g.setColour (findColour (juce::PopupMenu::textColourId).withAlpha ((juce::uint8) 0x4c));
        g.fillRect (r.removeFromTop (1));
        return;
    }

    // A caller-supplied colour takes precedence over the menu's textColourId, but it is used only
    // when the item is not both highlighted and active.
    const auto textColour = textColourToUse != nullptr ? *textColourToUse
                                                       : findColour (juce::PopupMenu::textColourId);

    auto r = area.reduced (1);

    // The highlight shows only on active items; inactive items draw their content at half alpha.
    if (isHighlighted && isActive)
    {
        g.setColour (findColour (juce::PopupMenu::highlightedBackgroundColourId));
        g.fillRect (r);
        g.setColour (findColour (juce::PopupMenu::highlightedTextColourId));
    }
    else
    {
        g.setColour (textColour.withMultipliedAlpha (isActive ? 1.0f : 0.5f));
    }

    // The horizontal inset is a twentieth of the item width, capped at 5 px: a 60-px item loses 3
    // px on each side, and any item 100 px or wider loses 5.
    r.reduce (juce::jmin (5, area.getWidth() / 20), 0);

    auto font = getPopupMenuFont();
    // Unlike V4, the text may use the full inner height of the item.
    const auto maxFontHeight = (float) r.getHeight();

    // Fonts taller than the inner item height shrink to fit; smaller fonts keep their height.
    if (font.getHeight() > maxFontHeight)
        font.setHeight (maxFontHeight);

    g.setFont (font);

    // A square column as wide as the item height is reserved on the left whether or not there is
    // an icon or tick, so every item's text starts at the same x.
    const auto iconArea = r.removeFromLeft (juce::roundToInt (maxFontHeight)).toFloat();

    if (icon != nullptr)
    {
        icon->drawWithin (g, iconArea,
                          juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 1.0f);
        // An icon adds another half-height gap before the text.
        r.removeFromLeft (juce::roundToInt (maxFontHeight * 0.5f));
    }
    else if (isTicked)
    {
        // The tick uses the colour already set for the text and is scaled into the column with a
        // fifth of the column's width removed on each side.
        const auto tick = getTickShape (1.0f);
        g.fillPath (tick, tick.getTransformToScaleToFit (iconArea.reduced (iconArea.getWidth() / 5, 0).toFloat(),
                                                         true));
    }

    if (hasSubMenu)
    {
        // The submenu arrow is a right-pointing chevron arrowH tall and 0.6·arrowH wide, stroked 2
        // px thick in a strip cut from the right. arrowH is truncated for the strip width, e.g. an
        // ascent of 10 gives arrowH 6 and a 6-px strip.
        const auto arrowH = 0.6f * getPopupMenuFont().getAscent();
        const auto x = (float) r.removeFromRight ((int) arrowH).getX();
        const auto halfH = (float) r.getCentreY();

        juce::Path path;
        path.startNewSubPath (x, halfH - arrowH * 0.5f);
        path.lineTo (x + arrowH * 0.6f, halfH);
        path.lineTo (x, halfH + arrowH * 0.5f);

        g.strokePath (path, juce::PathStrokeType (2.0f));
    }

    // 3 px stay clear on the right, and the item text is fitted to a single line.
    r.removeFromRight (3);
    g.drawFittedText (text, r, juce::Justification::centredLeft, 1);

    // The shortcut is drawn right-aligned in the same rectangle as the item text, at three
    // quarters of the font height and 95% width.
    if (shortcutKeyText.isNotEmpty())
    {
        auto f2 = font;
        f2.setHeight (f2.getHeight() * 0.75f);
        f2.setHorizontalScale (0.95f);
        g.setFont (f2);
        g.drawText (shortcutKeyText, r, juce::Justification::centredRight, true);
    }
}

void BrelvaneLookandFeel::getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator,
                                                     int standardMenuItemHeight, int& idealWidth,
                                                     int& idealHeight)
{
    // Separators get a fixed width of 50 and a tenth of the standard height, or 10 when no
    // standard height is given; e.g. 24 gives 2.
    if (isSeparator)
    {
        idealWidth = 50;
        idealHeight = standardMenuItemHeight > 0 ? standardMenuItemHeight / 10 : 10;
        return;
    }

    auto font = getPopupMenuFont();

    if (standardMenuItemHeight > 0 && font.getHeight() > (float) standardMenuItemHeight)
        font.setHeight ((float) standardMenuItemHeight);

    // Height is the standard item height when one is given, otherwise the font's own height. Width
    // adds twice that height to the text width, leaving room for the icon column and the arrow;
    // e.g. 80-px text at height 20 gives 120.
    idealHeight = standardMenuItemHeight > 0 ? standardMenuItemHeight : juce::roundToInt (font.getHeight());
    idealWidth = (int) std::ceil (font.getStringWidthFloat (text)) + idealHeight * 2;
}

void BrelvaneLookandFeel::drawComboBox (juce::Graphics& g, int, int height, bool, int, int, int, int,
                                        juce::ComboBox& box)
{
    // Draws only the chevron, with no background or outline. Its x comes from the selected item's
    // width in the 14-point font that getComboBoxFont gives the label, so it sits just after the
    // text.
    const auto text = box.getItemText (box.getSelectedItemIndex());
    const auto textWidth = (int) std::ceil (plainFont (14.0f).getStringWidthFloat (text));
    const auto cy = height / 2;

    juce::Path chevron;
    // e.g. 60-px text puts the three points at x 70, 74 and 78, forming a V 4 px tall around the
    // vertical middle.
    chevron.startNewSubPath ((float) (textWidth + 10), (float) (cy - 1));
    chevron.lineTo ((float) (textWidth + 14), (float) (cy + 3));
    chevron.lineTo ((float) (textWidth + 18), (float) (cy - 1));

    g.setColour (juce::Colour (0xffffffff));
    g.strokePath (chevron, juce::PathStrokeType (1.0f));
}

juce::Font BrelvaneLookandFeel::getComboBoxFont (juce::ComboBox&)
{
    return plainFont (14.0f);
}

void BrelvaneLookandFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // The label is a 14-px strip along the bottom edge, starting 1 px in and leaving 12 px free on
    // the right; its text is bottom-left aligned.
    label.setBounds (1, box.getHeight() - 14, box.getWidth() - 12, 14);
    label.setJustificationType (juce::Justification::bottomLeft);
    label.setColour (juce::Label::textColourId, juce::Colour (0xff00ffff));
    label.setFont (getComboBoxFont (box));
}
