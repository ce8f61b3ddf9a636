#pragma once

#include "editor/LevelRing.h"
#include "engine/SampleDisplayFifo.h"

#include <juce_gui_basics/juce_gui_basics.h>

/** Scrolling level display of the effect's input (translucent white) and output (cyan) over the last
    400 points, on a log scale with a user zoom, aligned for the plug-in's latency. Levels are linear
    amplitudes; message thread only (its owner feeds the rings from the sample FIFOs). */
class LiveWaveformComponent : public juce::Component
{
public:
    static constexpr int numPoints = 400;

    LiveWaveformComponent();
    ~LiveWaveformComponent() override;

    /** Sets the point length from the sample rate (Hz) and the latency (samples) in points. */
    void prepare (float sampleRate, int latencySamples);

    /** Appends the closed envelope of count points, starting after startIndex, to path, in units of
        (point index, log level in [0, 1]); lowers zoom when a point clips. */
    void buildWaveformPath (juce::Path& path, const LevelPoint* ringPoints, int size, int startIndex, int count);

    void mouseDrag (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    juce::OwnedArray<LevelRing> rings;
    SampleDisplayFifo* inputFifo = nullptr;
    SampleDisplayFifo* outputFifo = nullptr;
    int latencyPoints = 0;
    int samplesPerPoint = 420;
    float zoom = 1.0f;
    std::unique_ptr<juce::Image> overlayImage;
    int lastSampleRate = 48000;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LiveWaveformComponent)
};
