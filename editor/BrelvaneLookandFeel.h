/*
 * Declares the look-and-feel whose constructor sets the typeface and colours and whose overrides
 * redraw toggle buttons, alert windows, popup-menu items and combo boxes.
 */
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The editor's shared look-and-feel: black, cyan and white colours, the embedded Roboto Regular as
    default sans-serif face, and its own toggle buttons, tick boxes, alert windows, popup-menu items
    and combo boxes. One instance per process, shared by every processor; message thread only. */
class BrelvaneLookandFeel : public juce::LookAndFeel_V4
{
public:
    BrelvaneLookandFeel();
    ~BrelvaneLookandFeel() override;

    void drawToggleButton (juce::Graphics&, juce::ToggleButton&, bool shouldDrawButtonAsHighlighted,
                           bool shouldDrawButtonAsDown) override;
    /* Resizes the button's width to fit its caption, keeping the height, which sets the font size
       used for measuring. */
    void changeToggleButtonWidthToFitText (juce::ToggleButton&) override;
    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool ticked,
                      bool isEnabled, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    /* Builds the window with the V2 layout, then grows it by 20 px and moves its buttons 10 px
       down. */
    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;

    /* Draws one item or separator inside area; getIdealPopupMenuItemSize below supplies the sizes
       these items are laid out at. */
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override;
    void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                    int& idealWidth, int& idealHeight) override;

    /* Draws only a chevron after the selected text; positionComboBoxText places the label that
       shows that text. */
    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                       int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    /* Keeps the embedded typeface referenced while this object lives; the destructor releases it. */
    juce::Typeface::Ptr defaultTypeface;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BrelvaneLookandFeel)
};
