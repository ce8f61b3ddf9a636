/*
 * Keeps a 250-column history image that scrolls one column per frame, maps screen rows to bins on
 * a power curve and colours natural-log magnitudes with the magma map. Each new column is smoothed
 * vertically one frame later. paint copies the history into a display image, fading the 40
 * leftmost and 39 rightmost columns, and scales it to the component.
 */
#include "editor/SpectrogramComponent.h"

#include <cmath>

namespace
{
constexpr int fadeColumns = 40;

float fadeAlpha (int column)
{
    // A half-cosine ramp: 0 at column 0, rising to nearly 1 at column 39.
    return (float) ((1.0 - std::cos ((double) column * 3.141 / 39.0)) / 2.0);
}
} // namespace

SpectrogramComponent::SpectrogramComponent()
{
    setOpaque (true);
    smoothingKernel.clear();
    // The weights run down the middle column only, so each pixel becomes 0.25 above + 0.5 itself +
    // 0.25 below, a vertical blur that keeps brightness.
    smoothingKernel.setKernelValue (1, 0, 0.25f);
    smoothingKernel.setKernelValue (1, 1, 0.5f);
    smoothingKernel.setKernelValue (1, 2, 0.25f);
}

SpectrogramComponent::~SpectrogramComponent() = default;

void SpectrogramComponent::resized()
{
    const auto h = getHeight();

    if (h <= 0)
    {
        // A zero-sized image is invalid in JUCE; a view without rows has nothing to draw.
        historyImage.reset();
        displayImage.reset();
        rowToBin.clear();
        return;
    }

    historyImage = std::make_unique<juce::Image> (juce::Image::ARGB, historyWidth, h, true);
    displayImage = std::make_unique<juce::Image> (juce::Image::ARGB, historyWidth, h, true);

    // High bins at the top; the lower half of the picture shows the lowest sixth of the bins.
    rowToBin.resize ((size_t) h);

    for (int y = 0; y < h; ++y)
        rowToBin[(size_t) y] = 1.0f - std::exp (0.26f * std::log ((float) y / (float) h));
}

void SpectrogramComponent::pushFrame()
{
    if (historyImage == nullptr || frame.empty())
        return;

    auto& image = *historyImage;
    const auto w = image.getWidth();
    const auto h = image.getHeight();

    // Shifts columns 1..w-1 left by one, freeing the right column for the new frame.
    if (w - 1 > 0 && h > 0)
        image.moveImageSection (0, 0, 1, 0, w - 1, h);

    if (h >= 2)
    {
        const auto numBins = (float) frame.size();
        const auto upper = maxLevel + levelOffset;

        // Row 0 is never drawn, and paint skips it as well.
        for (int y = 1; y < h; ++y)
        {
            const auto bin = juce::jlimit (0, (int) frame.size() - 1, (int) (rowToBin[(size_t) y] * numBins));
            // A zero magnitude gives log 0 = -infinity, which the clamp turns into minLevel, the
            // darkest colour.
            const auto level = juce::jlimit (minLevel, upper, std::log (frame[(size_t) bin]));
            image.setPixelAt (w - 1, y, colourMaps.magma.getColour (level, minLevel, upper));
        }
    }

    // Each column is smoothed once, on the frame after it was drawn.
    smoothingKernel.applyToImage (image, image, juce::Rectangle<int> (w - 2, 0, 1, h));
}

void SpectrogramComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    if (historyImage != nullptr && displayImage != nullptr)
    {
        auto& history = *historyImage;
        auto& display = *displayImage;
        const auto historyW = history.getWidth();
        const auto displayW = display.getWidth();
        const auto rows = juce::jmin (history.getHeight(), display.getHeight());

        for (int y = 1; y < rows; ++y)
        {
            for (int x = fadeColumns - 1; x >= 0; --x)
                display.setPixelAt (x, y, history.getPixelAt (x, y).withAlpha (fadeAlpha (x)));

            for (int x = fadeColumns; x <= displayW - fadeColumns; ++x)
                display.setPixelAt (x, y, history.getPixelAt (x, y));

            // At width 250, x runs from 211 to 249 with alpha fadeAlpha(39) down to fadeAlpha(1),
            // so the newest column is the faintest.
            for (int x = displayW - (fadeColumns - 1); x < displayW; ++x)
                display.setPixelAt (x, y, history.getPixelAt (historyW - (displayW - x), y).withAlpha (fadeAlpha (displayW - x)));
        }

        // Stretches the 250-column image across the component's width and height.
        g.drawImage (display, 0, 0, getWidth(), getHeight(), 0, 0, display.getWidth(), display.getHeight());
    }

    g.setColour (juce::Colour (0xff505050));
    g.drawRect (getLocalBounds().toFloat(), 1.0f);
}
