/*
 * Draws a toggle button as one of two vector icons, picked by toggle state. The custom
 * look-and-feel routes drawToggleButton into drawTickBox, which fits the chosen icon into the
 * button's box less iconInset. The icon is rasterised at its own bounds, resampled through
 * scaleImageForDisplay for the display's pixel density, and centred. setDrawables stores copies of
 * the icons on the button's look-and-feel and repaints.
 */
#include "editor/ToggleDrawableButton.h"

#include <cmath>

ToggleDrawableButton::ToggleDrawableButtonLF::ToggleDrawableButtonLF() = default;

ToggleDrawableButton::ToggleDrawableButtonLF::~ToggleDrawableButtonLF()
{
    onDrawable.reset();
    offDrawable.reset();
}

void ToggleDrawableButton::ToggleDrawableButtonLF::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                                                     bool shouldDrawButtonAsHighlighted,
                                                                     bool shouldDrawButtonAsDown)
{
    if (! button.isEnabled())
        g.setOpacity (0.5f);

    drawTickBox (g, button, 0.0f, 0.0f, (float) button.getWidth(), (float) button.getHeight(),
                 button.getToggleState(), button.isEnabled(), shouldDrawButtonAsHighlighted,
                 shouldDrawButtonAsDown);
}

void ToggleDrawableButton::ToggleDrawableButtonLF::drawTickBox (juce::Graphics& g, juce::Component&, float, float,
                                                                float w, float h, bool ticked, bool,
                                                                bool shouldDrawButtonAsHighlighted,
                                                                bool shouldDrawButtonAsDown)
{
    // Each setOpacity replaces the last, so when the button is both down and highlighted, 0.8 wins
    // over 0.9.
    if (shouldDrawButtonAsHighlighted)
        g.setOpacity (0.9f);

    if (shouldDrawButtonAsDown)
        g.setOpacity (0.8f);

    auto* drawable = ticked ? onDrawable.get() : offDrawable.get();

    // With no icon stored for this state, nothing is drawn.
    if (drawable == nullptr)
        return;

    const auto bounds = drawable->getDrawableBounds();
    const auto bw = bounds.getWidth();
    const auto bh = bounds.getHeight();

    // Bounds under one pixel truncate to zero and are skipped, since the raster image below needs
    // a whole-pixel size.
    if ((int) bw <= 0 || (int) bh <= 0)
        return;

    // Uniform scale that fits both sides. For example, w = h = 24, inset 4 and bounds 100 x 50
    // give s = min (0.2, 0.4) = 0.2, so the icon is 20 x 10.
    const auto s = juce::jmin ((w - iconInset) / bw, (h - iconInset) / bh);
    const auto dw = juce::roundToInt (bw * s);
    const auto dh = juce::roundToInt (bh * s);

    // A box no larger than its inset leaves no room for the icon.
    if (dw <= 0 || dh <= 0)
        return;

    juce::Image icon (juce::Image::ARGB, (int) bw, (int) bh, true);

    {
        juce::Graphics ig (icon);
        drawable->draw (ig, 1.0f,
                        juce::RectanglePlacement (juce::RectanglePlacement::centred)
                            .getTransformToFit (bounds, juce::Rectangle<float> (0.0f, 0.0f, bw, bh)));
    }

    icon = ToggleDrawableButton::scaleImageForDisplay (icon, dw, dh);

    // Offsets are truncated to whole pixels. The 20 x 10 icon in a 24 x 24 box lands at (2, 7).
    g.drawImage (icon, juce::Rectangle<float> ((float) (int) ((w - (float) dw) * 0.5f),
                                               (float) (int) ((h - (float) dh) * 0.5f), (float) dw, (float) dh));
}

ToggleDrawableButton::ToggleDrawableButton()
    : juce::ToggleButton (juce::String())
{
    setLookAndFeel (&drawableLF);
}

ToggleDrawableButton::~ToggleDrawableButton()
{
    // Detaches the look-and-feel before the drawableLF member is destroyed.
    setLookAndFeel (nullptr);
}

void ToggleDrawableButton::setDrawables (const juce::Drawable& onState, const juce::Drawable& offState)
{
    drawableLF.onDrawable = onState.createCopy();
    drawableLF.offDrawable = offState.createCopy();
    repaint();
}

juce::Image ToggleDrawableButton::scaleImageForDisplay (const juce::Image& image, int width, int height)
{
    auto& desktop = juce::Desktop::getInstance();
    juce::Point<int> probe;

    if (auto* topLevel = desktop.getComponent (0))
        probe = topLevel->getScreenPosition();

    // Without any display record the natural scale of 1 serves.
    auto scale = 1.0;

    // Uses the display under the first top-level window, or the origin if there is none. The
    // primary display is the fallback.
    if (auto* display = desktop.getDisplays().getDisplayForPoint (probe))
        scale = display->scale;
    else if (auto* primary = desktop.getDisplays().getPrimaryDisplay())
        scale = primary->scale;

    const auto targetW = juce::jmax (1, (int) (width * scale));
    const auto targetH = juce::jmax (1, (int) (height * scale));

    auto current = image;

    // For example, 400 x 400 with target 48 x 48 steps 400, 200, 100, 50, then ends at 48.
    while (current.getWidth() > 2 * targetW || current.getHeight() > 2 * targetH)
        current = current.rescaled (juce::jmax (current.getWidth() / 2, targetW),
                                    juce::jmax (current.getHeight() / 2, targetH));

    return current.rescaled (targetW, targetH);
}
