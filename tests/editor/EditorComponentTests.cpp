// Editor building blocks in isolation: look-and-feel, knobs, panels, header, footer, views, colour maps.
#include "EditorTestSupport.h"

#include "editor/BrelvaneLookandFeel.h"
#include "editor/ColourMapBank.h"
#include "editor/ColourMapTables.h"
#include "editor/LiveWaveformComponent.h"
#include "editor/SpectrogramComponent.h"
#include "editor/SpectrogramWrapper.h"
#include "editor/TitledToggleDrawableButton.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <cmath>

using editortest::pumpMessages;

namespace
{
// Builds a left-button event whose position and mouse-down position are the same point, with both
// times set to now and a click count of 1; dragged becomes the event's mouse-was-dragged flag,
// which the knob tests use to tell a click from a drag.
juce::MouseEvent mouseEventAt (juce::Component& target, juce::Point<float> position, bool dragged)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (source, position, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                             juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                             juce::MouseInputSource::defaultRotation, juce::MouseInputSource::defaultTiltX,
                             juce::MouseInputSource::defaultTiltY, &target, &target, now, position, now, 1,
                             dragged);
}

/** A knob of 100 x 72 over the range [0, 1] in a parent, as the controls panel holds it. */
struct KnobHarness
{
    // The knob sits at (50, 50) in a 200 x 200 parent, which leaves room above it for the title
    // label that the knob keeps in its parent.
    KnobHarness()
    {
        parent.setSize (200, 200);
        parent.addAndMakeVisible (knob);
        // An interval of 0 leaves the range continuous, so click positions give exact proportions
        // such as 0.8125.
        knob.setRange (0.0, 1.0, 0.0);
        // 0.3 is the starting value that the click tests compare against when a click must not
        // move the knob; it is set without notification.
        knob.setValue (0.3, juce::dontSendNotification);
        knob.setBounds (50, 50, 100, 72);
        knob.setLabelFonts();
    }

    // Calls the knob's handlers directly rather than going through the desktop. Only the up event
    // carries the dragged flag, as after a real drag.
    void click (juce::Point<float> position, bool dragged = false)
    {
        knob.mouseDown (mouseEventAt (knob, position, false));
        knob.mouseUp (mouseEventAt (knob, position, dragged));
    }

    juce::Component parent;
    BrelvaneKnob knob;
};

juce::Colour pixel (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y);
}

/** Entry k of the generated magma table as the opaque colour that the views draw. */
juce::Colour magmaEntry (int k)
{
    // Alpha 1 matches the opaque pixels that the views write, so whole colours can be compared
    // with EXPECT_EQ.
    return juce::Colour::fromFloatRGBA (kMagmaTable[k][0], kMagmaTable[k][1], kMagmaTable[k][2], 1.0f);
}

/** CIE 1976 lightness L* (0 to 100) of an sRGB colour with components in [0, 1]. */
double lightness (const ColourMap::Entry& rgb)
{
    // sRGB to linear light: components up to 0.04045 are scaled by 1 / 12.92, and larger ones
    // follow the 2.4 power curve.
    const auto linear = [] (double c) { return c <= 0.04045 ? c / 12.92 : std::pow ((c + 0.055) / 1.055, 2.4); };
    // Relative luminance Y, using the sRGB primaries' weights.
    const auto y = 0.2126 * linear (rgb[0]) + 0.7152 * linear (rgb[1]) + 0.0722 * linear (rgb[2]);
    // L* = 116 cbrt(Y) - 16 above (6/29)^3 = 216/24389, and linear below it; for example, white (Y
    // = 1) gives 100 and black gives 0.
    return y > 216.0 / 24389.0 ? 116.0 * std::cbrt (y) - 16.0 : y * 24389.0 / 27.0;
}
} // namespace

//==============================================================================
TEST (BrelvaneLookandFeel, UsesEmbeddedRobotoAsDefaultFace)
{
    BrelvaneLookandFeel lf;
    auto typeface = lf.getTypefaceForFont (juce::Font (14.0f));
    ASSERT_NE (typeface, nullptr);
    EXPECT_EQ (typeface->getName(), "Roboto");
    EXPECT_EQ (lf.findColour (juce::PopupMenu::highlightedBackgroundColourId), juce::Colour (0xff141414));
    EXPECT_EQ (lf.findColour (juce::HyperlinkButton::textColourId), juce::Colour (0xff00c8e6));
}

TEST (BrelvaneLookandFeel, PopupMenuItemSizes)
{
    BrelvaneLookandFeel lf;
    struct Case
    {
        bool separator;
        int standardHeight;
        int width;
        int height;
    };
    // The expected sizes come from the look-and-feel's own popup font, so the cases hold whatever
    // that font measures.
    const auto fontHeight = juce::roundToInt (lf.getPopupMenuFont().getHeight());
    const auto itemWidth = (int) std::ceil (lf.getPopupMenuFont().getStringWidthFloat ("Item"));

    // Separators are 10 high when there is no standard height, and the expected 2 and 0 for 25 and
    // 9 match standardHeight / 10 in integer division. Items are as tall as the font or the
    // standard height, and as wide as the text plus twice that height (24 gives itemWidth + 48).
    for (const auto& c : { Case { true, 0, 50, 10 }, Case { true, 25, 50, 2 }, Case { true, 9, 50, 0 },
                           Case { false, 0, itemWidth + 2 * fontHeight, fontHeight },
                           Case { false, 24, itemWidth + 48, 24 } })
    {
        // Both start at -1, so a call that leaves either untouched fails the check.
        int w = -1, h = -1;
        lf.getIdealPopupMenuItemSize ("Item", c.separator, c.standardHeight, w, h);
        EXPECT_EQ (w, c.width) << c.separator << " " << c.standardHeight;
        EXPECT_EQ (h, c.height) << c.separator << " " << c.standardHeight;
    }
}

TEST (BrelvaneLookandFeel, ComboBoxTextSitsInBottomStrip)
{
    BrelvaneLookandFeel lf;
    juce::ComboBox box;
    box.setSize (60, 15);
    juce::Label label;
    lf.positionComboBoxText (box, label);
    EXPECT_EQ (label.getBounds(), juce::Rectangle<int> (1, 1, 48, 14));
    EXPECT_EQ (label.findColour (juce::Label::textColourId), juce::Colour (0xff00ffff));
    EXPECT_FLOAT_EQ (label.getFont().getHeight(), 14.0f);
}

TEST (BrelvaneLookandFeel, AlertWindowGetsTenPixelsAboveAndBelow)
{
    // JUCE lays alert windows out on the main display.
    SKIP_WITHOUT_DISPLAY();
    editortest::ignoreXErrors();
    BrelvaneLookandFeel lf;
    juce::LookAndFeel_V2 reference;
    // Both windows get the same arguments, so any difference from the V2 layout comes from the
    // look-and-feel alone.
    std::unique_ptr<juce::AlertWindow> ours (lf.createAlertWindow ("Title", "Message", "OK", "Cancel", {},
                                                                   juce::MessageBoxIconType::NoIcon, 2, nullptr));
    std::unique_ptr<juce::AlertWindow> v2 (reference.createAlertWindow ("Title", "Message", "OK", "Cancel", {},
                                                                        juce::MessageBoxIconType::NoIcon, 2,
                                                                        nullptr));
    const auto b = v2->getBounds();
    // Ours starts 10 higher and is 20 taller: the V2 window with a 10-pixel strip added above and
    // below.
    EXPECT_EQ (ours->getBounds(), juce::Rectangle<int> (b.getX(), b.getY() - 10, b.getWidth(), b.getHeight() + 20));

    int numButtons = 0;
    for (int i = 0; i < ours->getNumChildComponents(); ++i)
    {
        auto* child = ours->getChildComponent (i);
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
        {
            // Pairs the children by index, which relies on both windows adding their children in
            // the same order.
            auto* twin = dynamic_cast<juce::TextButton*> (v2->getChildComponent (i));
            ASSERT_NE (twin, nullptr);
            // Each button moves down by 10, below the added top strip.
            EXPECT_EQ (button->getBounds(), twin->getBounds().translated (0, 10));
            ++numButtons;
        }
    }
    // One button for "OK" and one for "Cancel".
    EXPECT_EQ (numButtons, 2);
}

//==============================================================================
TEST (BrelvaneKnob, ValueTextSitsInsideTheRing)
{
    KnobHarness h;
    auto* valueLabel = h.knob.knobLookAndFeel.valueLabel;
    ASSERT_NE (valueLabel, nullptr);
    // 29 + 42 / 2 = 50 and 24 + 12 / 2 = 30: the label is centred on the knob's middle column,
    // close to the ring centre (50, 29.5).
    EXPECT_EQ (valueLabel->getBounds(), juce::Rectangle<int> (29, 24, 42, 12));
    EXPECT_FLOAT_EQ (valueLabel->getFont().getHeight(), 14.0f);
    // The title is kept directly above the knob, in the knob's parent.
    EXPECT_EQ (h.knob.titleLabel.getParentComponent(), &h.parent);
    // The title's bottom edge is the knob's top edge.
    EXPECT_EQ (h.knob.titleLabel.getBottom(), h.knob.getY());
}

TEST (BrelvaneKnob, ClickWithoutDragJumpsToTheClickedDirection)
{
    struct Case
    {
        const char* where;
        juce::Point<float> position;
        double proportion;
    };
    // The left and right cases sum to 1, so the knob is symmetric about the vertical. Points in
    // the gap below snap to the nearer end, and a point exactly below resolves to 0. A click on
    // the centre itself gives the same 0.1875 as a click to its left.
    const Case cases[] = {
        { "above the centre", { 50.0f, 5.0f }, 0.5 },
        { "right of the centre", { 95.0f, 36.0f }, 0.8125 },
        { "left of the centre", { 5.0f, 36.0f }, 0.1875 },
        { "gap, left of the vertical", { 40.0f, 70.0f }, 0.0 },
        { "gap, right of the vertical", { 60.0f, 70.0f }, 1.0 },
        { "exactly below the centre", { 50.0f, 70.0f }, 0.0 },
        { "centre point", { 50.0f, 36.0f }, 0.1875 },
    };

    for (const auto& c : cases)
    {
        // A fresh harness for each case, so every click starts from 0.3.
        KnobHarness h;
        h.click (c.position);
        EXPECT_NEAR (h.knob.getValue(), c.proportion, 1.0e-5) << c.where;
    }
}

TEST (BrelvaneKnob, ClickOnValueTextOpensEditorAndDragCancelsTheJump)
{
    {
        KnobHarness h;
        // (50, 30) falls inside the value label (x 29 to 71, y 24 to 36), so the click edits the
        // text instead of moving the value.
        h.click ({ 50.0f, 30.0f });
        EXPECT_DOUBLE_EQ (h.knob.getValue(), 0.3);
        EXPECT_TRUE (h.knob.knobLookAndFeel.valueLabel->isBeingEdited());
    }
    {
        KnobHarness h;
        // The same point that jumps to 0.8125 on a plain click leaves 0.3 when the up event is
        // flagged as dragged.
        h.click ({ 95.0f, 36.0f }, true);
        EXPECT_DOUBLE_EQ (h.knob.getValue(), 0.3);
    }
}

TEST (BrelvaneKnob, DrawsTrackAndValueArc)
{
    KnobHarness h;
    h.knob.setValue (1.0, juce::dontSendNotification);
    // A snapshot at scale 1, so pixel coordinates are the knob's own coordinates.
    const auto image = h.knob.createComponentSnapshot (h.knob.getLocalBounds(), true, 1.0f);
    // Ring centre (50, 29.5), radius 24.5: the 9 o'clock point is on the value arc at full value.
    const auto onArc = pixel (image, 26, 29);
    // x 26 lies just inside 50 - 24.5 = 25.5, the ring's left edge at the 9 o'clock height.
    EXPECT_GT (onArc.getGreen(), 150);
    EXPECT_LT (onArc.getRed(), 100);

    // Disabled, the same pixel is still nearly opaque but no longer bright green: it shows the
    // track, not the value arc.
    h.knob.setEnabled (false);
    const auto disabled = h.knob.createComponentSnapshot (h.knob.getLocalBounds(), true, 1.0f);
    const auto track = pixel (disabled, 26, 29);
    EXPECT_LT (track.getGreen(), 60);
    EXPECT_GT (track.getAlpha(), 200);
}

//==============================================================================
TEST (ColourMapBank, HoldsThePublishedMaps)
{
    ColourMapBank bank;
    // The two perceptual maps have 256 entries each; the two ramps have 9 and 3.
    EXPECT_EQ (bank.inferno.numEntries, 256);
    EXPECT_EQ (bank.magma.numEntries, 256);
    EXPECT_EQ (bank.blueToRed.numEntries, 9);
    EXPECT_EQ (bank.blackToCyan.numEntries, 3);

    // The vector length must agree with numEntries, which the lookup divides the range by.
    for (const auto* map : { &bank.inferno, &bank.magma, &bank.blueToRed, &bank.blackToCyan })
        EXPECT_EQ ((int) map->entries.size(), map->numEntries);

    // Each holds its own generated table, row for row.
    for (int k = 0; k < 256; ++k)
    {
        for (int c = 0; c < 3; ++c)
        {
            // The comparison is exact, with no tolerance, so each bank entry must hold the
            // generated value unchanged.
            ASSERT_EQ (bank.magma.entries[(size_t) k][(size_t) c], kMagmaTable[k][c]) << k;
            ASSERT_EQ (bank.inferno.entries[(size_t) k][(size_t) c], kInfernoTable[k][c]) << k;
        }
    }

    // What makes magma and inferno what they are: perceptually uniform scales from black to near white,
    // whose lightness rises at every entry and never jumps.
    for (const auto* map : { &bank.magma, &bank.inferno })
    {
        // The first entry is below L* 1 and the last above 95, so the scale runs from near black
        // to near white.
        EXPECT_LT (lightness (map->entries.front()), 1.0);
        EXPECT_GT (lightness (map->entries.back()), 95.0);

        // Each of the 255 steps must be positive and under 0.6. The mean step from 1 to 95 is
        // about 0.37, so the cap catches any single jump without constraining the total.
        for (size_t k = 1; k < map->entries.size(); ++k)
        {
            const auto step = lightness (map->entries[k]) - lightness (map->entries[k - 1]);
            ASSERT_GT (step, 0.0) << k;
            ASSERT_LT (step, 0.6) << k;
        }
    }

    // They part on the way: magma passes through magenta, inferno through red.
    EXPECT_GT (bank.magma.entries[128][2], bank.inferno.entries[128][2]);
}

TEST (ColourMap, MapsEqualIntervalsWithoutInterpolation)
{
    ColourMapBank bank;
    const auto& magma = bank.magma;
    struct Case
    {
        float value;
        int entry;
    };

    for (const auto& c : { Case { -12.0f, 0 }, Case { -20.0f, 0 }, Case { -4.0f, 255 }, Case { 3.0f, 255 },
                           Case { std::nextafter (-4.0f, -5.0f), 255 }, Case { std::nanf (""), 0 } })
    {
        // Over [-12, -4] each of the 256 entries covers 8 / 256 = 1/32. Values below the range
        // clamp to 0, values at or above -4 clamp to 255, the float just below -4 still falls in
        // the last slot, and NaN gives entry 0. The following loop checks k = 0, 17 and so on up
        // to 255, adding 0.015 (less than half a slot) to land inside slot k; for example, k = 17
        // gives -11.45375.
        const auto colour = magma.getColour (c.value, -12.0f, -4.0f);
        EXPECT_EQ (colour, magmaEntry (c.entry)) << c.value;
        EXPECT_EQ (colour.getAlpha(), 255);
    }

    // Each entry serves [-12 + k / 32, -12 + (k + 1) / 32).
    for (int k = 0; k < 256; k += 17)
        EXPECT_EQ (magma.getColour (-12.0f + 0.03125f * (float) k + 0.015f, -12.0f, -4.0f), magmaEntry (k)) << k;

    const auto& ramp = bank.blackToCyan;
    const auto& middle = ramp.entries[1];
    // Three equal slots over [0, 1]: 0.5 × 3 = 1.5 picks entry 1 outright, with no blend towards
    // its neighbours.
    EXPECT_EQ (ramp.getColour (0.5f, 0.0f, 1.0f), juce::Colour::fromFloatRGBA (middle[0], middle[1], middle[2], 1.0f));
}

//==============================================================================
TEST (LevelRing, EachPointCoversSamplesPerPointSamples)
{
    LevelRing ring;
    ring.resize (400);
    ring.samplesPerPoint = 4;
    ring.writeIndex = 10;
    // The clear comes after writeIndex is set to 10, and the next push goes from 10 to 11.
    ring.clear();

    // After a clear, the first sample completes the cleared point.
    ring.push (1.0f);
    // The new point 11 holds no level yet: the sample of 1.0 went to the completed point, not to
    // point 11.
    EXPECT_EQ (ring.writeIndex.load(), 11);
    EXPECT_FLOAT_EQ (ring.points[11].max, 0.0f);

    for (float v : { 2.0f, 0.5f, 4.0f, 3.0f })
        ring.push (v);

    // Four pushes (samplesPerPoint) complete point 12, whose min and max are taken over 2, 0.5, 4
    // and 3.
    EXPECT_EQ (ring.writeIndex.load(), 12);
    EXPECT_FLOAT_EQ (ring.points[12].min, 0.5f);
    EXPECT_FLOAT_EQ (ring.points[12].max, 4.0f);

    // With samplesLeft at 0, the next push completes a point, and index 399 + 1 wraps to 0 in a
    // ring of 400.
    ring.writeIndex = 399;
    ring.samplesLeft = 0;
    ring.push (1.0f);
    EXPECT_EQ (ring.writeIndex.load(), 0);

    ring.clear();
    for (const auto& p : ring.points)
        EXPECT_FLOAT_EQ (p.max, 0.0f);
    EXPECT_EQ (ring.writeIndex.load(), 0);
}

TEST (LiveWaveformComponent, PointLengthAndLatencyFollowTheSampleRate)
{
    struct Case
    {
        float rate;
        int latency;
        int samplesPerPoint;
        int latencyPoints;
    };

    // The cases fit samplesPerPoint = 20160000 / rate truncated (44100 gives 457.1, so 457) and
    // latencyPoints = latency / samplesPerPoint rounded to nearest (10240 / 210 = 48.8, so 49;
    // 5120 / 420 = 12.2, so 12).
    for (const auto& c : { Case { 32000.0f, 2560, 630, 4 }, Case { 44100.0f, 5120, 457, 11 },
                           Case { 48000.0f, 5120, 420, 12 }, Case { 88200.0f, 10240, 228, 45 },
                           Case { 96000.0f, 10240, 210, 49 }, Case { 192000.0f, 20480, 105, 195 } })
    {
        LiveWaveformComponent view;
        view.prepare (c.rate, c.latency);
        EXPECT_EQ (view.samplesPerPoint, c.samplesPerPoint) << c.rate;
        EXPECT_EQ (view.latencyPoints, c.latencyPoints) << c.rate;
        EXPECT_EQ (view.lastSampleRate, (int) c.rate);
        // The rings take the same point length as the view.
        EXPECT_EQ (view.rings[1]->samplesPerPoint, c.samplesPerPoint);
    }
}

TEST (LiveWaveformComponent, PathUsesSixNaturalLogUnits)
{
    LiveWaveformComponent view;
    // Levels 1, e^-3 and 0 in points 1 to 3; point 0 is left out by the range that the call
    // passes.
    LevelPoint points[4] = { { 0, 0 }, { 0, 1.0f }, { 0, std::exp (-3.0f) }, { 0, 0.0f } };

    juce::Path path;
    // A level maps to 1 + ln(level) / 6 of the height: 1.0 gives the full height and e^-3 gives 1
    // - 3/6 = 0.5.
    view.buildWaveformPath (path, points, 4, 0, 3);
    // Points 1, 2, 3 at x 0, 1, 2 with y 1, 0.5 and 0 (level 0 maps to the baseline).
    const auto bounds = path.getBounds();
    EXPECT_FLOAT_EQ (bounds.getX(), 0.0f);
    EXPECT_FLOAT_EQ (bounds.getRight(), 2.0f);
    EXPECT_FLOAT_EQ (bounds.getY(), 0.0f);
    EXPECT_FLOAT_EQ (bounds.getBottom(), 1.0f);
    EXPECT_TRUE (path.contains (0.9f, 0.4f));
    EXPECT_FALSE (path.contains (0.9f, 0.7f));
    EXPECT_TRUE (path.contains (1.5f, 0.2f));
    EXPECT_FALSE (path.contains (1.5f, 0.3f));
    // y = 1 counts as clipping (above 0.99): one step down per path.
    EXPECT_FLOAT_EQ (view.zoom, 0.96f);

    // An empty range of points gives an empty path.
    juce::Path empty;
    view.buildWaveformPath (empty, points, 4, 0, 0);
    EXPECT_TRUE (empty.isEmpty());
}

TEST (LiveWaveformComponent, ClippingLowersZoomUntilTheTracesFit)
{
    LiveWaveformComponent view;
    view.setSize (400, 165);

    // Every point in both rings is set to 1.2, which is above full scale.
    for (auto* ring : view.rings)
        for (auto& p : ring->points)
            p = { 1.2f, 1.2f };

    juce::Image image (juce::Image::ARGB, 400, 165, true);
    for (int i = 0; i < 20; ++i)
    {
        juce::Graphics g (image);
        view.paint (g);
    }
    // 0.76 = 1 - 6 × 0.04. At 0.80, 1.2 × 0.8 = 0.96 maps to 1 + ln(0.96) / 6 ≈ 0.993, which is
    // still above 0.99. At 0.76 it maps to about 0.985, so the decrease stops there within the 20
    // paints.
    EXPECT_NEAR (view.zoom, 0.76f, 1.0e-5f);

    // Far beyond full scale the automatic decrease stops above zero instead of flattening the view.
    for (auto* ring : view.rings)
        for (auto& p : ring->points)
            p = { 1.0e6f, 1.0e6f };
    for (int i = 0; i < 100; ++i)
    {
        juce::Graphics g (image);
        view.paint (g);
    }
    EXPECT_GT (view.zoom, 0.0f);
}

TEST (LiveWaveformComponent, ZoomByDragAndWheel)
{
    LiveWaveformComponent view;
    view.setSize (400, 165);

    juce::MouseWheelDetails wheel {};
    // A delta this small leaves the zoom at 1.
    wheel.deltaY = 0.003f;
    view.mouseWheelMove (mouseEventAt (view, { 10.0f, 10.0f }, false), wheel);
    EXPECT_FLOAT_EQ (view.zoom, 1.0f);

    wheel.deltaY = 0.1f;
    view.mouseWheelMove (mouseEventAt (view, { 10.0f, 10.0f }, false), wheel);
    // A delta of 0.1 lowers the zoom by 0.12.
    EXPECT_NEAR (view.zoom, 0.88f, 1.0e-6f);

    wheel.deltaY = -10.0f;
    view.mouseWheelMove (mouseEventAt (view, { 10.0f, 10.0f }, false), wheel);
    // A large negative delta raises the zoom only as far as 5, while drags go on to 20.
    EXPECT_FLOAT_EQ (view.zoom, 5.0f);

    // A drag 50 px above its start adds 0.05 per event, up to 20.
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    const auto now = juce::Time::getCurrentTime();
    // The mouse-down position is y 100 and the current position y 50, so the drag is 50 pixels
    // upwards.
    const juce::MouseEvent drag (source, { 10.0f, 50.0f }, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                                 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &view, &view, now, { 10.0f, 100.0f }, now, 1, true);
    view.mouseDrag (drag);
    EXPECT_NEAR (view.zoom, 5.05f, 1.0e-5f);
    for (int i = 0; i < 400; ++i)
        view.mouseDrag (drag);
    // 5.05 + 400 × 0.05 would exceed 25, so this checks the upper clamp at 20.
    EXPECT_FLOAT_EQ (view.zoom, 20.0f);
}

TEST (LiveWaveformComponent, TracesAreAlignedForTheLatency)
{
    LiveWaveformComponent view;
    view.prepare (48000.0f, 5120);
    ASSERT_EQ (view.latencyPoints, 12);
    // The view is one pixel per point, narrowed by the latency, so the newest column sits at x = n
    // - 1.
    const auto n = LiveWaveformComponent::numPoints - view.latencyPoints;
    view.setSize (n, 100);
    view.overlayImage.reset();

    auto& input = *view.rings[0];
    auto& output = *view.rings[1];
    input.writeIndex = 123;
    output.writeIndex = 300;

    // The same stretch of signal: the input's points 12 before its newest, the output's newest ones.
    for (int k = 0; k < 6; ++k)
    {
        // The input marks its points 111 down to 106 (12 behind its newest), and the output marks
        // 300 down to 295. Adding 400 keeps the modulo non-negative. Shifted by the latency, both
        // runs should land in the rightmost columns.
        input.points.getReference ((123 - 12 - k + 400) % 400) = { 1.0f, 1.0f };
        output.points.getReference ((300 - k + 400) % 400) = { 1.0f, 1.0f };
    }

    juce::Image image (juce::Image::ARGB, n, 100, true);
    {
        juce::Graphics g (image);
        view.paint (g);
    }

    // Cyan: strong blue with almost no red. The second test, whiteAt, treats grey (red equal to
    // blue and above 50) as the input trace.
    const auto cyanAt = [&] (int x) { return pixel (image, x, 20).getBlue() > 200 && pixel (image, x, 20).getRed() < 50; };
    const auto whiteAt = [&] (int x) {
        const auto c = pixel (image, x, 20);
        return c.getRed() > 50 && c.getRed() == c.getBlue();
    };

    EXPECT_TRUE (cyanAt (n - 3));
    EXPECT_FALSE (cyanAt (n / 2));
    // x = n - 15 is where the input's marks would show if they were not shifted by the 12 latency
    // points.
    EXPECT_FALSE (cyanAt (n - 3 - 12));
    EXPECT_FALSE (whiteAt (n / 2));
    // Behind the cyan output the input trace shows at the same x only as the output; check its own shape.
    output.points.fill ({});
    {
        juce::Graphics g (image);
        view.paint (g);
    }
    // With the output cleared, the input trace alone appears at the same right edge.
    EXPECT_TRUE (whiteAt (n - 3));
    EXPECT_FALSE (whiteAt (n - 3 - 12));
}

//==============================================================================
TEST (SpectrogramComponent, DrawsNewestFrameInTheRightmostColumn)
{
    SpectrogramComponent view;
    view.frame.assign (334, 0.0f);
    // 334 bins match the frame length used in the later tests.
    view.pushFrame(); // no image yet: nothing happens

    view.setSize (300, 165);
    ASSERT_NE (view.historyImage, nullptr);
    EXPECT_EQ (view.historyImage->getWidth(), 250);
    // Row 1 maps to bin 245, the middle row 82 to bin 55 (not 167), and the bottom row to bin 0,
    // so the lower bins get most of the rows.
    EXPECT_EQ ((int) (view.rowToBin[1] * 334.0f), 245);
    EXPECT_EQ ((int) (view.rowToBin[82] * 334.0f), 55);
    EXPECT_EQ ((int) (view.rowToBin[164] * 334.0f), 0);

    view.pushFrame();
    const auto& history = *view.historyImage;
    // An all-zero frame draws entry 0 in the rightmost column (249 of 250). The column to its left
    // and row 0 are still transparent.
    EXPECT_EQ (history.getPixelAt (249, 50), magmaEntry (0));
    EXPECT_EQ (history.getPixelAt (248, 50).getAlpha(), 0);
    EXPECT_EQ (history.getPixelAt (249, 0).getAlpha(), 0);

    // Each push moves the history one column left: the zero column moves to 248 and the new
    // full-level column fills 249.
    view.frame.assign (334, 1.0f);
    view.pushFrame();
    EXPECT_EQ (history.getPixelAt (249, 50), magmaEntry (255));
    EXPECT_EQ (history.getPixelAt (248, 50), magmaEntry (0));

    // An empty frame leaves the image unchanged.
    view.frame.clear();
    view.pushFrame(); // an empty frame draws nothing
    EXPECT_EQ (history.getPixelAt (249, 50), magmaEntry (255));
}

//==============================================================================
struct WrapperHarness
{
    WrapperHarness()
    {
        // The settings-change test writes the settings: keep that out of the shared file.
        context.appProperties.setStorageParameters (QuenvarAudioProcessor::createSettingsOptions());
        // The three spectrum FIFOs and both sample FIFOs are prepared before the wrapper is built
        // on the context.
        for (auto* fifo : { &context.inputSpectrum, &context.outputSpectrum, &context.removedSpectrum })
            fifo->prepare (10);
        context.inputSamples.prepare();
        context.outputSamples.prepare();
        wrapper = std::make_unique<SpectrogramWrapper> (context);
        wrapper->setSize (344, 165);
    }

    // Declared before the context, so the temporary settings folder exists before the context is
    // constructed and outlives it when the harness is destroyed.
    editortest::ScopedSettingsFolder settingsFolder { "SpectrogramWrapper" };
    UIContext context;
    std::unique_ptr<SpectrogramWrapper> wrapper;
};

TEST (SpectrogramWrapper, ShowsTheWaveformAfterConstruction)
{
    WrapperHarness h;
    auto& w = *h.wrapper;
    // Mode 4 shows only the waveform, across the whole 344 x 165 area, refreshed by a 20 ms timer.
    EXPECT_EQ (w.mode, 4);
    EXPECT_TRUE (w.waveformView.isVisible());
    EXPECT_FALSE (w.inputView.isVisible() || w.outputView.isVisible() || w.removedView.isVisible());
    EXPECT_EQ (w.waveformView.getBounds(), juce::Rectangle<int> (0, 0, 344, 165));
    EXPECT_TRUE (w.isTimerRunning());
    EXPECT_EQ (w.getTimerInterval(), 20);

    w.mode = 1;
    w.setSize (344, 165);
    w.resized();
    EXPECT_EQ (w.inputView.getBounds(), juce::Rectangle<int> (0, 0, 344, 82));
    // In mode 1 the input takes the top 82 rows and the output the rest from row 81, so the two
    // views overlap by one row (82 + 84 = 166).
    EXPECT_EQ (w.outputView.getBounds(), juce::Rectangle<int> (0, 81, 344, 84));
}

TEST (SpectrogramWrapper, DrainsBothSampleFifosInLockStep)
{
    WrapperHarness h;
    for (int i = 0; i < 300; ++i)
        h.context.inputSamples.push (0.5f);
    // 300 input samples but only 200 output samples, so the output runs out first.
    h.context.inputSamples.commit (300);
    for (int i = 0; i < 200; ++i)
        h.context.outputSamples.push (-0.25f);
    h.context.outputSamples.commit (200);

    const auto inputStart = h.wrapper->waveformView.rings[0]->writeIndex.load();
    h.wrapper->timerCallback();

    // Both FIFOs are drained by the smaller count, 200, so the input keeps 100.
    EXPECT_EQ (h.context.inputSamples.getNumAvailable(), 100);
    EXPECT_EQ (h.context.outputSamples.getNumAvailable(), 0);
    // Both rings got 200 samples: the cleared point completed, the next one in progress.
    EXPECT_EQ (h.wrapper->waveformView.rings[0]->writeIndex.load(), (inputStart + 1) % 400);
    // Of the 200 samples, the first completes the point left by the clear (writeIndex + 1). The
    // other 199 start the next point of 420, leaving 420 - 199 = 221.
    EXPECT_EQ (h.wrapper->waveformView.rings[0]->samplesLeft.load(), 420 - 199);
    EXPECT_EQ (h.wrapper->waveformView.rings[1]->samplesLeft.load(), 420 - 199);
    EXPECT_FLOAT_EQ (h.wrapper->waveformView.rings[1]->current.max, 0.3f);

    // With the output FIFO empty, the input is not drained further: the two stay in lock step.
    h.wrapper->timerCallback();
    EXPECT_EQ (h.context.inputSamples.getNumAvailable(), 100);
}

TEST (SpectrogramWrapper, PicksUpANewSampleRateBeforeDraining)
{
    WrapperHarness h;
    // The new rate and latency are read from the context on the next timer tick, before any
    // samples are drained.
    h.context.sampleRate = 96000.0f;
    h.context.latencySamples = 10240;
    h.wrapper->timerCallback();
    // The same values as the 96000 Hz row of the sample-rate table.
    EXPECT_EQ (h.wrapper->waveformView.samplesPerPoint, 210);
    EXPECT_EQ (h.wrapper->waveformView.latencyPoints, 49);
}

TEST (SpectrogramWrapper, SettingsChangeResetsTheViews)
{
    WrapperHarness h;
    std::vector<float> frame (334, 0.1f);
    for (int i = 0; i < 5; ++i)
        h.context.outputSpectrum.push (frame.data());
    ASSERT_EQ (h.context.outputSpectrum.getNumReady(), 5);

    // 2000 samples put a level above 1 into the output ring, so the reset afterwards can be seen.
    for (int i = 0; i < 2000; ++i)
        h.context.inputSamples.push (0.9f), h.context.outputSamples.push (0.9f);
    h.context.inputSamples.commit (2000);
    h.context.outputSamples.commit (2000);
    h.wrapper->timerCallback();
    ASSERT_GT (h.wrapper->waveformView.rings[1]->points[h.wrapper->waveformView.rings[1]->writeIndex.load()].max,
               1.0f);

    auto* settings = h.context.appProperties.getUserSettings();
    // Toggles ui_scaling between 1 and 2 (taking 2 when it is unset), so the value always changes.
    settings->setValue ("ui_scaling", settings->getIntValue ("ui_scaling", 2) == 1 ? 2 : 1);
    // Lets the settings change notification reach the wrapper before the checks.
    pumpMessages();

    // The pending spectrum frames are discarded and every ring point is back at 0.
    EXPECT_EQ (h.context.outputSpectrum.getNumReady(), 0);
    for (auto* ring : h.wrapper->waveformView.rings)
        for (const auto& p : ring->points)
            ASSERT_FLOAT_EQ (p.max, 0.0f);
}

TEST (SpectrogramWrapper, DrainsSpectrumFramesInSpectrogramModes)
{
    WrapperHarness h;
    auto& w = *h.wrapper;
    // Mode 2 shows the output spectrogram, which drains the output spectrum FIFO on each tick.
    w.mode = 2;
    w.resized();

    std::vector<float> frame (334, 1.0f);
    for (int i = 0; i < 3; ++i)
        h.context.outputSpectrum.push (frame.data());
    w.timerCallback();

    EXPECT_EQ (h.context.outputSpectrum.getNumReady(), 0);
    ASSERT_NE (w.outputView.historyImage, nullptr);
    // Three full-level frames fill columns 247 to 249, so 247 is opaque as well.
    EXPECT_EQ (w.outputView.historyImage->getPixelAt (249, 40), magmaEntry (255));
    EXPECT_EQ (w.outputView.historyImage->getPixelAt (247, 40).getAlpha(), 255);
}

//==============================================================================
TEST (ToggleDrawableButton, DrawsTheStateIconCentredInTheBox)
{
    TitledToggleDrawableButton titled;
    auto on = juce::Drawable::createFromImageData (BinaryData::BypassOn_svg, BinaryData::BypassOn_svgSize);
    auto off = juce::Drawable::createFromImageData (BinaryData::BypassOff_svg, BinaryData::BypassOff_svgSize);
    ASSERT_NE (on, nullptr);
    ASSERT_NE (off, nullptr);
    titled.button.setDrawables (*on, *off);
    // At 50 x 46 the title takes the top 13 rows and the button the bottom 30 from y 16.
    titled.setSize (50, 46);
    EXPECT_EQ (titled.titleLabel.getBounds(), juce::Rectangle<int> (0, 0, 50, 13));
    EXPECT_EQ (titled.button.getBounds(), juce::Rectangle<int> (0, 16, 50, 30));
    titled.button.drawableLF.iconInset = 6.0f;

    // Counts only mostly opaque pixels, each as red (strong red, little green) or cyan (strong
    // green and blue, little red).
    const auto dominant = [] (const juce::Image& image) {
        int red = 0, cyan = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                if (c.getAlpha() < 128)
                    continue;
                if (c.getRed() > 150 && c.getGreen() < 80)
                    ++red;
                if (c.getGreen() > 150 && c.getBlue() > 150 && c.getRed() < 80)
                    ++cyan;
            }
        return std::make_pair (red, cyan);
    };

    const auto offImage = titled.button.createComponentSnapshot (titled.button.getLocalBounds(), true, 1.0f);
    auto [redOff, cyanOff] = dominant (offImage);
    EXPECT_EQ (redOff, 0);
    EXPECT_GT (cyanOff, 30);
    // The icon is 24 x 24 at (13, 3): nothing outside that square.
    EXPECT_EQ (offImage.getPixelAt (5, 15).getAlpha(), 0);
    // x 5 and x 44 lie outside the icon's columns 13 to 36.
    EXPECT_EQ (offImage.getPixelAt (44, 15).getAlpha(), 0);

    // Switched on, the icon changes from all cyan to red.
    titled.button.setToggleState (true, juce::dontSendNotification);
    const auto onImage = titled.button.createComponentSnapshot (titled.button.getLocalBounds(), true, 1.0f);
    auto [redOn, cyanOn] = dominant (onImage);
    EXPECT_GT (redOn, 30);
    EXPECT_EQ (cyanOn, 0);

    // A box no larger than the inset draws nothing and does not fail.
    titled.button.setSize (6, 6);
    // A 6 x 6 box with an inset of 6 leaves no room for the icon, so the snapshot stays
    // transparent.
    const auto tiny = titled.button.createComponentSnapshot (titled.button.getLocalBounds(), true, 1.0f);
    EXPECT_EQ (tiny.getPixelAt (3, 3).getAlpha(), 0);
}

TEST (ToggleDrawableButton, ScalesImagesByHalvingToTheDisplayDensity)
{
    juce::Image big (juce::Image::ARGB, 200, 200, true);
    const auto scaled = ToggleDrawableButton::scaleImageForDisplay (big, 24, 24);
    // Without a display the expected scale is 1, so the image must come out at exactly 24 x 24.
    const auto scale = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr
                           ? juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->scale
                           : 1.0;
    EXPECT_EQ (scaled.getWidth(), (int) (24 * scale));
    EXPECT_EQ (scaled.getHeight(), (int) (24 * scale));
}
