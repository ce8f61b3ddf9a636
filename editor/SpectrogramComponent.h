#pragma once

#include "editor/ColourMapBank.h"
#include "engine/SpectrumDisplayFifo.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** Scrolling spectrogram of one spectrum stream: 250 columns of magma-coloured natural-log
    magnitudes, newest on the right, low bins at the bottom. Message thread only; its owner copies
    frames (linear magnitudes, lowest bin first) into frame and calls pushFrame. */
class SpectrogramComponent : public juce::Component
{
public:
    static constexpr int historyWidth = 250;

    SpectrogramComponent();
    ~SpectrogramComponent() override;

    /** Scrolls the picture one column left and draws frame as the newest column; no repaint. */
    void pushFrame();

    void paint (juce::Graphics&) override;
    void resized() override;

    SpectrumDisplayFifo* fifo = nullptr;
    std::vector<float> rowToBin;
    std::vector<float> frame;
    float minLevel = -12.0f;
    float maxLevel = -4.0f;
    float levelOffset = 0.0f;
    std::unique_ptr<juce::Image> historyImage;
    std::unique_ptr<juce::Image> displayImage;
    ColourMapBank colourMaps;
    juce::ImageConvolutionKernel smoothingKernel { 3 };

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SpectrogramComponent)
};
