#include "editor/LiveWaveformComponent.h"

#include <cmath>

namespace
{
constexpr double minimumZoom = 0.5;
constexpr double maximumDragZoom = 20.0;
constexpr double maximumWheelZoom = 5.0;
constexpr double clipZoomStep = 0.04;
} // namespace

LiveWaveformComponent::LiveWaveformComponent()
{
    setOpaque (true);

    for (int i = 0; i < 2; ++i)
    {
        auto* ring = rings.add (new LevelRing());
        ring->resize (numPoints);
        ring->samplesPerPoint = samplesPerPoint;
    }
}

LiveWaveformComponent::~LiveWaveformComponent()
{
    overlayImage.reset();
}

void LiveWaveformComponent::prepare (float sampleRate, int latencySamples)
{
    // 420 samples per point at 48 kHz, so the 400 points span 3.5 s.
    samplesPerPoint = (int) (20160000.0 / (double) sampleRate);
    latencyPoints = (int) std::round ((float) latencySamples / (float) samplesPerPoint);
    lastSampleRate = (int) sampleRate;

    for (auto* ring : rings)
        ring->samplesPerPoint = samplesPerPoint;
}

void LiveWaveformComponent::buildWaveformPath (juce::Path& path, const LevelPoint* ringPoints, int size,
                                               int startIndex, int count)
{
    path.preallocateSpace (4 * count + 8);

    if (count <= 0 || size <= 0)
    {
        path.closeSubPath();
        return;
    }

    auto clipped = false;

    for (int i = 0; i < count; ++i)
    {
        const auto& point = ringPoints[(startIndex + 1 + i) % size];
        auto y = (std::log (point.max * zoom) + 6.0f) / 6.0f;

        if (! (y >= 0.0f) || std::isinf (y))
            y = 0.0f;

        clipped = clipped || y > 0.99f;

        if (i == 0)
            path.startNewSubPath (0.0f, y);
        else
            path.lineTo ((float) i, y);
    }

    for (int i = count - 1; i >= 0; --i)
        path.lineTo ((float) i, 0.0f);

    path.closeSubPath();

    // The automatic decrease stops short of zero: a zoom of 0 or less would flatten every trace.
    if (clipped && (double) zoom - clipZoomStep > 0.0)
        zoom = (float) ((double) zoom - clipZoomStep);
}

void LiveWaveformComponent::mouseDrag (const juce::MouseEvent& e)
{
    const auto distance = e.getDistanceFromDragStartY();
    zoom = (float) juce::jlimit (minimumZoom, maximumDragZoom, (double) zoom + distance * -0.001);
}

void LiveWaveformComponent::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // Compared as float: JUCE's delta is a float, and a delta of 0.003 is meant to change nothing.
    if (e.mouseWasDraggedSinceMouseDown() || std::abs (wheel.deltaY) <= 0.003f)
        return;

    zoom = (float) juce::jlimit (minimumZoom, maximumWheelZoom, (double) zoom + (double) wheel.deltaY * -1.2);
}

void LiveWaveformComponent::paint (juce::Graphics& g)
{
    const auto w = (float) getWidth();
    const auto h = (float) getHeight();

    g.fillAll (juce::Colours::black);

    const auto n = numPoints - latencyPoints;
    // Path x in [0, n] spans the width; path y in [0, 1] runs from the bottom edge to the top edge.
    const auto toView = juce::AffineTransform::fromTargetPoints (0.0f, 0.0f, 0.0f, h,
                                                                 (float) n, 0.0f, w, h,
                                                                 0.0f, 1.0f, 0.0f, 0.0f);

    auto* inputRing = rings[0];
    auto* outputRing = rings[1];

    // The input trace holds back its newest latencyPoints points and the output trace skips its oldest
    // ones, so one x shows the same stretch of signal before and after processing.
    juce::Path inputPath;
    buildWaveformPath (inputPath, inputRing->points.begin(), inputRing->points.size(),
                       inputRing->writeIndex.load(), n);
    g.setColour (juce::Colour (0x4cffffff));
    g.fillPath (inputPath, toView);

    juce::Path outputPath;
    buildWaveformPath (outputPath, outputRing->points.begin(), outputRing->points.size(),
                       outputRing->writeIndex.load() + latencyPoints, n);
    g.setColour (juce::Colour (0xff00ffff));
    g.fillPath (outputPath, toView);

    if (overlayImage != nullptr)
        g.drawImage (*overlayImage, juce::Rectangle<float> (0.0f, 0.0f, w, h));

    g.setColour (juce::Colour (0xff6e6e6e));
    g.drawRect (juce::Rectangle<float> (0.0f, 0.0f, w, h), 1.0f);
}

void LiveWaveformComponent::resized()
{
    const auto w = getWidth();
    const auto h = getHeight();

    overlayImage = std::make_unique<juce::Image> (juce::Image::ARGB, juce::jmax (1, w), juce::jmax (1, h), true);

    juce::Graphics g (*overlayImage);
    g.setGradientFill (juce::ColourGradient (juce::Colour (0x00000000), (float) w / 2.0f, (float) h / 2.0f,
                                             juce::Colour (0x99000000), 0.0f, (float) h / 2.0f, true));
    g.fillAll();
}
