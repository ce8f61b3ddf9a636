/*
 * Stacks a centred 13-pixel caption over a toggle button.
 */
#include "editor/TitledToggleDrawableButton.h"

TitledToggleDrawableButton::TitledToggleDrawableButton()
{
    addAndMakeVisible (titleLabel);
    addAndMakeVisible (button);

    titleLabel.setText ({}, juce::dontSendNotification);
    titleLabel.setFont (juce::Font (13.0f, juce::Font::plain));
    titleLabel.setJustificationType (juce::Justification::centred);
}

TitledToggleDrawableButton::~TitledToggleDrawableButton() = default;

void TitledToggleDrawableButton::resized()
{
    titleLabel.setBounds (0, 0, getWidth(), 13);
    // This leaves a 3-pixel gap below the caption; the button fills the rest of the height.
    button.setBounds (0, 16, getWidth(), getHeight() - 16);
}
