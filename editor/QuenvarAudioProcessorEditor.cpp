/*
 * Lays out and owns the editor's parts, paints the radial background, maps knobs to host parameter
 * indices and opens or closes the about box. The about window is created with new and owned by no
 * component. It is deleted in toggleAboutBox, by the overlay, or in the destructor, and all three
 * use the SafePointer, which becomes null once the window is gone.
 */
#include "editor/QuenvarAudioProcessorEditor.h"

#include "engine/PluginParameters.h"
#include "engine/QuenvarAudioProcessor.h"

QuenvarAudioProcessorEditor::QuenvarAudioProcessorEditor (QuenvarAudioProcessor& owner)
    : juce::AudioProcessorEditor (owner),
      uiContext (&owner.uiContext),
      controls (*uiContext),
      spectrogramWrapper (*uiContext),
      settingsFooter (*uiContext),
      header (*uiContext),
      overlay (aboutWindow)
{
    setSize (defaultWidth, defaultHeight);

    addAndMakeVisible (spectrogramWrapper);
    addAndMakeVisible (controls);
    addAndMakeVisible (settingsFooter);
    addAndMakeVisible (header);
    // The overlay is added after its siblings, so it lies above them and catches presses while it
    // is visible.
    addAndMakeVisible (overlay);
    overlay.setVisible (false);

    header.onClick = [this] { toggleAboutBox(); };
}

QuenvarAudioProcessorEditor::~QuenvarAudioProcessorEditor()
{
    // Nothing owns an open about window; without this it would outlive the editor, parentless.
    if (auto* window = aboutWindow.getComponent())
        delete window;
}

void QuenvarAudioProcessorEditor::paint (juce::Graphics& g)
{
    const auto centre = juce::Point<float> ((float) getWidth() / 2.0f, (float) getHeight() / 2.0f);
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff191919), centre.x, centre.y,
                                             juce::Colour (0xff050505), 0.0f, 0.0f, true));
    g.fillAll();
}

void QuenvarAudioProcessorEditor::resized()
{
    const auto bounds = getLocalBounds();
    auto area = bounds.reduced (5);

    header.setBounds (area.removeFromTop (49));
    area.removeFromTop (3);
    spectrogramWrapper.setBounds (area.removeFromTop (165));
    area.removeFromTop (10);
    controls.setBounds (area.removeFromTop (95));

    // At the default 354 x 342 size, the footer gets the bounds (1, 324, 352, 17), inset by one
    // pixel on each side.
    const auto footerHeight = juce::jmin (19, bounds.getHeight());
    settingsFooter.setBounds (1, bounds.getHeight() - footerHeight + 1, juce::jmax (0, bounds.getWidth() - 2),
                              juce::jmax (0, footerHeight - 2));

    overlay.setBounds (bounds);
}

int QuenvarAudioProcessorEditor::getControlParameterIndex (juce::Component& component)
{
    const auto id = component.getComponentID();

    // Only these two IDs map to a host parameter index; every other component gets -1, which JUCE
    // reads as no parameter.
    if (id == ParameterIds::sensitivity || id == ParameterIds::maxReduction)
        if (auto* parameter = uiContext->parameters->getParameter (id))
            return parameter->getParameterIndex();

    return -1;
}

void QuenvarAudioProcessorEditor::toggleAboutBox()
{
    if (auto* window = aboutWindow.getComponent())
    {
        delete window;
        overlay.setVisible (false);
        return;
    }

    auto* window = new AboutWindow ("About", JucePlugin_VersionString);
    aboutWindow = window;

    // Centres a 200 x 160 box without scaling it. At 354 x 342, this puts it at (77, 91).
    const auto placed = juce::RectanglePlacement (juce::RectanglePlacement::centred
                                                  | juce::RectanglePlacement::doNotResize)
                            .appliedTo (juce::Rectangle<double> (0.0, 0.0, 200.0, 160.0),
                                        getLocalBounds().toDouble());
    window->setBounds ((int) placed.getX(), (int) placed.getY(), 200, 160);
    window->setResizable (false, false);
    window->setUsingNativeTitleBar (false);
    window->setVisible (true);

    // Added last, so the window sits above the overlay and receives its own presses.
    addAndMakeVisible (window);
    overlay.setVisible (true);
}
