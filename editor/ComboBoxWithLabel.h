#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** A combo box that carries its caption label (attached to its left) and its own small dark
    look-and-feel; message thread only. */
class ComboBoxWithLabel : public juce::ComboBox
{
public:
    /** The box's look-and-feel: 12-point texts, black box with a grey outline and a filled arrow. */
    class BoxLookAndFeel : public juce::LookAndFeel_V3
    {
    public:
        BoxLookAndFeel();
        ~BoxLookAndFeel() override;

        juce::Font getPopupMenuFont() override;
        void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                           int buttonW, int buttonH, juce::ComboBox&) override;
        juce::Font getComboBoxFont (juce::ComboBox&) override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BoxLookAndFeel)
    };

    ComboBoxWithLabel();
    ~ComboBoxWithLabel() override;

    juce::Label label;
    BoxLookAndFeel boxLookAndFeel;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ComboBoxWithLabel)
};
