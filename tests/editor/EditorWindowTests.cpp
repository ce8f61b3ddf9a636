// The whole editor on a prepared processor: layout, attachments, UI scaling, about box, lifetime and a
// snapshot for review.
#include "EditorTestSupport.h"

#include "AllocationCounter.h"
#include "editor/AboutSection.h"

#include <gtest/gtest.h>

using editortest::EditorHarness;
using editortest::pumpMessages;

namespace
{
/** Sends a press and a release at a point of a component on the desktop through its peer, as the OS would. */
void clickAt (juce::Component& onDesktop, juce::Point<int> position)
{
    // Events go through the peer rather than straight to a child, so the editor's own hit testing
    // and child order pick the component that gets the press, as with a real click. The component
    // therefore needs a peer first (see putOnDesktop), and the position is in that component's own
    // coordinates.
    auto* peer = onDesktop.getPeer();
    ASSERT_NE (peer, nullptr);
    const auto pos = position.toFloat();
    // Static, so the timestamp keeps rising across every call in the process, and each click is
    // later than the one before.
    static juce::int64 time = 1000;
    time += 1000; // far apart, so no two clicks count as a double click
    // A left-button press, then 10 ms later a release with no buttons held at the same point,
    // which together make one click.
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos,
                            juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier),
                            juce::MouseInputSource::defaultPressure, 0.0f, time);
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, juce::ModifierKeys(),
                            juce::MouseInputSource::defaultPressure, 0.0f, time + 10);
}

// Gives the editor a peer of its own at the desktop origin, so clickAt positions are editor
// coordinates. X errors are silenced first because adding a window under a server with no window
// manager can raise them.
void putOnDesktop (juce::Component& editor)
{
    editortest::ignoreXErrors();
    editor.setTopLeftPosition (0, 0);
    editor.addToDesktop (0);
    editor.setVisible (true);
}

// The bounds of the four top-level sections. The overlay is left out, since it always fills the
// editor.
struct ExpectedLayout
{
    juce::Rectangle<int> header, views, controls, footer;
};

ExpectedLayout layoutOf (const QuenvarAudioProcessorEditor& e)
{
    return { e.header.getBounds(), e.spectrogramWrapper.getBounds(), e.controls.getBounds(),
             e.settingsFooter.getBounds() };
}

// Scans the area row by row, with right and bottom edges excluded, and counts the pixels the test
// accepts. An empty area gives 0.
int countPixels (const juce::Image& image, juce::Rectangle<int> area, std::function<bool (juce::Colour)> test)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (test (image.getPixelAt (x, y)))
                ++count;
    return count;
}
} // namespace

//==============================================================================
TEST (EditorWindow, OpensAt354By342WithTheFixedLayout)
{
    // Declared before the harness, so it is destroyed after it. The processor then saves its
    // settings while XDG_CONFIG_HOME still points at this test's folder, and any scale stored by
    // other tests cannot change the starting size.
    editortest::ScopedSettingsFolder settingsFolder ("OpensAt354By342WithTheFixedLayout");
    EditorHarness h;
    auto& e = *h.editor;

    EXPECT_EQ (e.getWidth(), 354);
    EXPECT_EQ (e.getHeight(), 342);
    EXPECT_FALSE (e.isResizable());

    // Sections are inset 5 px on a 354 px width, so 354 - 2 * 5 = 344. The footer is 352 wide at x
    // 1, and its top at 324 overlaps the controls, which end at 232 + 95 = 327.
    EXPECT_EQ (e.header.getBounds(), juce::Rectangle<int> (5, 5, 344, 49));
    EXPECT_EQ (e.spectrogramWrapper.getBounds(), juce::Rectangle<int> (5, 57, 344, 165));
    EXPECT_EQ (e.controls.getBounds(), juce::Rectangle<int> (5, 232, 344, 95));
    EXPECT_EQ (e.settingsFooter.getBounds(), juce::Rectangle<int> (1, 324, 352, 17));
    EXPECT_EQ (e.overlay.getBounds(), juce::Rectangle<int> (0, 0, 354, 342));

    // Back to front: views, controls, footer, header, veil (hidden).
    ASSERT_EQ (e.getNumChildComponents(), 5);
    // Child order is paint and hit order, back to front. The overlay comes last, so once shown it
    // covers every other child and takes every press.
    EXPECT_EQ (e.getChildComponent (0), &e.spectrogramWrapper);
    EXPECT_EQ (e.getChildComponent (1), &e.controls);
    EXPECT_EQ (e.getChildComponent (2), &e.settingsFooter);
    EXPECT_EQ (e.getChildComponent (3), &e.header);
    EXPECT_EQ (e.getChildComponent (4), &e.overlay);
    EXPECT_FALSE (e.overlay.isVisible());
    // The about-box tests below call this callback directly.
    EXPECT_TRUE (e.header.onClick != nullptr);

    // Inside the children.
    EXPECT_EQ (e.controls.sensitivityKnob.getBounds(), juce::Rectangle<int> (56, 24, 100, 72));
    // Knob bounds are relative to the controls section, not to the editor.
    EXPECT_EQ (e.controls.reductionKnob.getBounds(), juce::Rectangle<int> (188, 24, 100, 72));
    // The logo, title and controls fill the header's 344 px exactly: 48 + 150 + 146 = 344.
    EXPECT_EQ (e.header.logo.getBounds(), juce::Rectangle<int> (0, 0, 48, 49));
    EXPECT_EQ (e.header.title.getBounds(), juce::Rectangle<int> (48, 0, 150, 49));
    EXPECT_EQ (e.header.controls.getBounds(), juce::Rectangle<int> (198, 0, 146, 49));
    // The bypass box sits flush right in the header controls (96 + 50 = 146), and its button fills
    // the box from y 16 to its bottom at 46.
    EXPECT_EQ (e.header.controls.bypassButton.getBounds(), juce::Rectangle<int> (96, 3, 50, 46));
    EXPECT_EQ (e.header.controls.bypassButton.button.getBounds(), juce::Rectangle<int> (0, 16, 50, 30));
    // The box ends at 287 + 60 = 347 in the 352 px footer. Its label must lie to its left and
    // share its bottom edge.
    EXPECT_EQ (e.settingsFooter.scalingBox.getBounds(), juce::Rectangle<int> (287, 2, 60, 15));
    EXPECT_EQ (e.settingsFooter.scalingBox.label.getBottom(), e.settingsFooter.scalingBox.getBottom());
    EXPECT_LE (e.settingsFooter.scalingBox.label.getRight(), 287);
    EXPECT_EQ (e.spectrogramWrapper.waveformView.getBounds(), juce::Rectangle<int> (0, 0, 344, 165));
    EXPECT_EQ (e.header.title.getText(), juce::String::fromUTF8 ("Ostrel\xe2\x80\x8a\xc2\xb2"));
    // length() counts characters, not the UTF-8 bytes of the literal above.
    EXPECT_EQ (e.header.title.getText().length(), 8);
    // Fails if the font falls back to another typeface.
    EXPECT_EQ (e.header.title.getFont().getTypefacePtr()->getName(), "Montserrat");
    EXPECT_FLOAT_EQ (e.header.title.getFont().getHeight(), 25.0f);
}

TEST (EditorWindow, LayoutAtOtherSizes)
{
    EditorHarness h;
    auto& e = *h.editor;

    // At 60 px tall the header keeps its 49 px, while views and controls shrink to zero height at
    // y 55. The footer keeps 17 px, 1 px above the bottom: 60 - 1 - 17 = 42, as 342 - 1 - 17 = 324
    // at full size.
    e.setSize (354, 60);
    EXPECT_EQ (e.header.getBounds(), juce::Rectangle<int> (5, 5, 344, 49));
    EXPECT_EQ (e.spectrogramWrapper.getBounds(), juce::Rectangle<int> (5, 55, 344, 0));
    EXPECT_EQ (e.controls.getBounds(), juce::Rectangle<int> (5, 55, 344, 0));
    EXPECT_EQ (e.settingsFooter.getBounds(), juce::Rectangle<int> (1, 42, 352, 17));

    // Sizes smaller than the insets give zero widths and heights rather than negative ones. The
    // footer is 10 - 2 = 8 wide and 0 tall.
    e.setSize (10, 2);
    EXPECT_EQ (e.header.getWidth(), 0);
    EXPECT_EQ (e.settingsFooter.getBounds(), juce::Rectangle<int> (1, 1, 8, 0));
    e.setSize (2, 342);
    EXPECT_EQ (e.settingsFooter.getWidth(), 0);
}

TEST (EditorWindow, LayoutIsTheSameAtEveryUiScale)
{
    editortest::ScopedSettingsFolder settingsFolder ("LayoutIsTheSameAtEveryUiScale");
    EditorHarness h;
    // Lets work queued while the editor opened run before the reference layout is taken.
    pumpMessages();
    const auto reference = layoutOf (*h.editor);

    // Ids are 1-based into SettingsFooter::scaleFactors. The loop ends on id 2, which the settings
    // test shows is the default at scale 1.0.
    for (int id : { 1, 3, 2 })
    {
        // Synchronous notification, so the desktop scale changes before the next line checks it.
        h.editor->settingsFooter.scalingBox.setSelectedId (id, juce::sendNotificationSync);
        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), SettingsFooter::scaleFactors[id - 1]);

        // Reopening at this scale gives the same logical layout.
        h.closeEditor();
        // The new editor is built under the scale just chosen. Its logical bounds must still
        // match, because the scale is applied to the desktop rather than to the editor's own
        // layout.
        h.openEditor();
        pumpMessages();
        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), SettingsFooter::scaleFactors[id - 1]);
        const auto layout = layoutOf (*h.editor);
        EXPECT_EQ (layout.header, reference.header) << id;
        EXPECT_EQ (layout.views, reference.views) << id;
        EXPECT_EQ (layout.controls, reference.controls) << id;
        EXPECT_EQ (layout.footer, reference.footer) << id;
        EXPECT_EQ (h.editor->getWidth(), 354);
        EXPECT_EQ (h.editor->getHeight(), 342);
    }
}

// getControlParameterIndex maps only the two knobs to host parameter indices. The bypass button
// and any other component give -1.
TEST (EditorWindow, ReportsTheParameterOfEachKnob)
{
    EditorHarness h;
    auto& e = *h.editor;
    auto& p = *h.processor;

    EXPECT_EQ (e.getControlParameterIndex (e.controls.sensitivityKnob),
               editortest::parameter (p, ParameterIds::sensitivity).getParameterIndex());
    EXPECT_EQ (e.getControlParameterIndex (e.controls.reductionKnob),
               editortest::parameter (p, ParameterIds::maxReduction).getParameterIndex());
    EXPECT_EQ (e.getControlParameterIndex (e.header.controls.bypassButton.button), -1);

    juce::Component other;
    EXPECT_EQ (e.getControlParameterIndex (other), -1);
    // The lookup goes by the component itself, not by its ID: a foreign component with a
    // parameter-like ID still gives -1.
    other.setComponentID ("Sensitivity");
    EXPECT_EQ (e.getControlParameterIndex (other), -1);
    // The bypass button carries the parameter's ID as its component ID yet still maps to -1, and
    // it has no name.
    EXPECT_EQ (e.header.controls.bypassButton.button.getComponentID(), ParameterIds::bypass);
    EXPECT_TRUE (e.header.controls.bypassButton.button.getName().isEmpty());
}

//==============================================================================
TEST (EditorAttachments, KnobsMoveTheirParametersAndFollowThem)
{
    EditorHarness h;
    auto& sensitivity = editortest::parameter (*h.processor, ParameterIds::sensitivity);
    auto& reduction = editortest::parameter (*h.processor, ParameterIds::maxReduction);
    auto& sensitivityKnob = h.editor->controls.sensitivityKnob;
    auto& reductionKnob = h.editor->controls.reductionKnob;

    // Defaults: 50 on a range of 1 to 100, shown with a percent sign and no decimals.
    EXPECT_DOUBLE_EQ (sensitivityKnob.getValue(), 50.0);
    EXPECT_EQ (sensitivityKnob.getTextFromValue (sensitivityKnob.getValue()), "50%");
    EXPECT_EQ (sensitivityKnob.getMinimum(), 1.0);
    EXPECT_EQ (sensitivityKnob.getMaximum(), 100.0);

    // The notification is synchronous, so the attachment has set the parameter before the check.
    // The parameter holds a normalised value, which convertFrom0to1 maps back to knob units.
    sensitivityKnob.setValue (75.0, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (sensitivity.convertFrom0to1 (sensitivity.getValue()), 75.0f);

    reductionKnob.setValue (12.3, juce::sendNotificationSync);
    // The tolerance absorbs the float round trip through the normalised value.
    EXPECT_NEAR (reduction.convertFrom0to1 (reduction.getValue()), 12.3f, 1.0e-4f);

    // The other direction is checked without pumping, so the knob follows a parameter change made
    // on this thread at once.
    sensitivity.setValueNotifyingHost (sensitivity.convertTo0to1 (20.0f));
    EXPECT_DOUBLE_EQ (sensitivityKnob.getValue(), 20.0);
    reduction.setValueNotifyingHost (reduction.convertTo0to1 (5.5f));
    EXPECT_NEAR (reductionKnob.getValue(), 5.5, 1.0e-5);
    EXPECT_EQ (reductionKnob.getTextFromValue (reductionKnob.getValue()), "5.5dB");
}

TEST (EditorAttachments, ReductionKnobTexts)
{
    EditorHarness h;
    auto& knob = h.editor->controls.reductionKnob;

    struct Shown
    {
        double value;
        const char* text;
    };
    // From 39.9 upward, and at unlimitedReductionDb, the text is INF. 39.8 still shows one decimal
    // with a dB suffix and no space, and 0 shows no decimals.
    for (const auto& c : { Shown { unlimitedReductionDb, "INF" }, Shown { 39.9, "INF" }, Shown { 39.8, "39.8dB" },
                           Shown { 12.3, "12.3dB" }, Shown { 0.0, "0dB" } })
    {
        knob.setValue (c.value, juce::sendNotificationSync);
        EXPECT_EQ (knob.getTextFromValue (knob.getValue()), c.text) << c.value;
    }

    // Typed into the value text, as the slider reads and snaps it.
    struct Typed
    {
        const char* text;
        double value;
    };
    // The text box that the knob's look and feel creates. Setting its text with a notification
    // goes through the slider's own parsing and snapping.
    auto* box = knob.knobLookAndFeel.valueLabel;
    ASSERT_NE (box, nullptr);
    // Parsing ignores case for inf, reads none as 0, accepts a space before the unit or no unit at
    // all, and clamps -3 up to the minimum of 0.
    for (const auto& c : { Typed { "inf", unlimitedReductionDb }, Typed { "12.5dB", 12.5 }, Typed { "Inf", unlimitedReductionDb },
                           Typed { "12.5 dB", 12.5 }, Typed { "none", 0.0 }, Typed { "7", 7.0 },
                           Typed { "-3", 0.0 } })
    {
        box->setText (c.text, juce::sendNotificationSync);
        EXPECT_NEAR (knob.getValue(), c.value, 1.0e-5) << c.text;
    }
}

TEST (EditorAttachments, BypassSwitchMovesTheParameterAndFollowsIt)
{
    EditorHarness h;
    auto& bypass = editortest::parameter (*h.processor, ParameterIds::bypass);
    auto& button = h.editor->header.controls.bypassButton.button;

    // triggerClick posts the click as a message, so the loop must run before the toggle changes.
    // The parameter is normalised, so 0.5 or more means on.
    EXPECT_FALSE (button.getToggleState());
    button.triggerClick();
    pumpMessages (20);
    EXPECT_TRUE (button.getToggleState());
    EXPECT_GE (bypass.getValue(), 0.5f);

    // Parameter changes reach the button synchronously, with no pumping.
    bypass.setValueNotifyingHost (0.0f);
    EXPECT_FALSE (button.getToggleState());
    bypass.setValueNotifyingHost (1.0f);
    EXPECT_TRUE (button.getToggleState());
    EXPECT_EQ (button.getTooltip(), "bypass all processing");
    EXPECT_EQ (h.editor->header.controls.bypassButton.titleLabel.getText(), "Bypass");
}

//==============================================================================
TEST (EditorSettings, UiScaleIsAppliedStoredAndReadBack)
{
    // The folder outlives both harness blocks, so the file written by the first can be read
    // between them and by the second.
    editortest::ScopedSettingsFolder settingsFolder ("UiScaleIsAppliedStoredAndReadBack");
    {
        EditorHarness h;
        pumpMessages();
        // A fresh settings folder selects id 2, at scale 1.0.
        EXPECT_EQ (h.editor->settingsFooter.scalingBox.getSelectedId(), 2);
        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 1.0f);

        // With no notification argument, setSelectedId notifies asynchronously, so nothing changes
        // until the loop runs. The stored value is the id, not the factor.
        h.editor->settingsFooter.scalingBox.setSelectedId (1); // as a user's choice: asynchronous
        pumpMessages();
        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 0.8f);
        EXPECT_EQ (h.processor->uiContext.appProperties.getUserSettings()->getIntValue ("ui_scaling"), 1);
        // Destroying the processor writes the pending change.
    }

    // The path is read here after the first processor is gone, while this test's XDG_CONFIG_HOME
    // is still set.
    const auto file = editortest::settingsFile();
    ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName();
    EXPECT_TRUE (file.isAChildOf (settingsFolder.folder));
    EXPECT_TRUE (file.getFullPathName().contains ("Brelvane/Ostrel2/Ostrel2.settings"));
    // JUCE properties files are XML with a PROPERTIES root and one child per key, holding name and
    // val attributes.
    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");
    auto* value = xml->getChildByAttribute ("name", "ui_scaling");
    ASSERT_NE (value, nullptr);
    EXPECT_EQ (value->getStringAttribute ("val"), "1");

    // Resetting the scale shows that the second editor reapplies the stored 0.8 rather than
    // inheriting it.
    juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
    {
        EditorHarness h;
        // The stored choice is selected when the editor is built, but the scale only changes once
        // messages run.
        EXPECT_EQ (h.editor->settingsFooter.scalingBox.getSelectedId(), 1);
        pumpMessages();
        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 0.8f);
    }
}

TEST (EditorSettings, OutOfRangeStoredScaleLeavesTheScaleAlone)
{
    editortest::ScopedSettingsFolder settingsFolder ("OutOfRangeStoredScaleLeavesTheScaleAlone");
    {
        // A processor alone, with no editor, stores an id outside the box's items. It is saved
        // when the processor is destroyed.
        QuenvarAudioProcessor processor;
        processor.uiContext.appProperties.getUserSettings()->setValue ("ui_scaling", 7);
    }
    // A known non-default scale, so any change made by the editor would show.
    juce::Desktop::getInstance().setGlobalScaleFactor (1.5f);
    {
        EditorHarness h;
        pumpMessages();
        // The bad id selects nothing (0) and the scale stays put. Reading with a default of 2
        // proves that 0 was actually stored in place of 7, not that the key is missing.
        EXPECT_EQ (h.editor->settingsFooter.scalingBox.getSelectedId(), 0);
        EXPECT_FLOAT_EQ (juce::Desktop::getInstance().getGlobalScaleFactor(), 1.5f);
        EXPECT_EQ (h.processor->uiContext.appProperties.getUserSettings()->getIntValue ("ui_scaling", 2), 0);
    }
}

//==============================================================================
TEST (AboutBox, OpensAndClosesThroughHeaderVeilAndEscape)
{
    // Clicks need a peer.
    EditorHarness h;
    auto& e = *h.editor;
    putOnDesktop (e);

    // Open also requires the window to be the editor's front child, above the overlay.
    const auto isClosed = [&] { return e.aboutWindow == nullptr && ! e.overlay.isVisible(); };
    const auto isOpen = [&] {
        return e.aboutWindow != nullptr && e.overlay.isVisible() && e.aboutWindow->isVisible()
               && e.getChildComponent (e.getNumChildComponents() - 1) == e.aboutWindow.getComponent();
    };
    ASSERT_TRUE (isClosed());

    // A press on the logo opens the box in the middle of the editor.
    clickAt (e, { 5 + 24, 5 + 24 });
    // The press at (29, 29) fell on the 48 by 49 logo, offset 5 px by the header.
    ASSERT_TRUE (isOpen());
    // Centred: (354 - 200) / 2 = 77 and (342 - 160) / 2 = 91. The window is a child of the editor,
    // not a desktop window of its own.
    EXPECT_EQ (e.aboutWindow->getBounds(), juce::Rectangle<int> (77, 91, 200, 160));
    EXPECT_FALSE (e.aboutWindow->isOnDesktop());
    auto* section = dynamic_cast<AboutSection*> (e.aboutWindow->getContentComponent());
    ASSERT_NE (section, nullptr);
    // The content is inset 1 px on every side: 200 - 2 = 198 and 160 - 2 = 158.
    EXPECT_EQ (section->getBounds(), juce::Rectangle<int> (1, 1, 198, 158));
    EXPECT_EQ (section->headingLabel.getBounds(), juce::Rectangle<int> (10, 10, 178, 24));
    EXPECT_EQ (section->webLink.getBounds(), juce::Rectangle<int> (15, 130, 178, 12));
    EXPECT_EQ (section->headingLabel.getText(), "Brelvane Ostrel\nVersion: " JucePlugin_VersionString);
    // Unescaped, so the subject can be compared with plain spaces.
    const auto contact = juce::URL::removeEscapeChars (section->contactLink.getURL().toString (true));
    EXPECT_TRUE (contact.startsWith ("mailto:" + AboutSection::contactAddress)) << contact;
    EXPECT_TRUE (contact.endsWith ("?subject=Ostrel Version:" JucePlugin_VersionString)) << contact;
    EXPECT_EQ (section->webLink.getURL().toString (false), "https://" + AboutSection::webHost);

    // Until the maker has an address and a site of its own, both stay on the reserved .example domain.
    EXPECT_TRUE (AboutSection::contactAddress.endsWith (".example"));
    EXPECT_TRUE (AboutSection::webHost.endsWith (".example"));

    // The veil takes a press outside the window, even over the logo.
    clickAt (e, { 5 + 24, 5 + 24 });
    // The overlay is on top, so this press closes the box instead of reaching the logo.
    EXPECT_TRUE (isClosed());

    // The header callback twice: open, then closed.
    e.header.onClick();
    // onClick toggles: the first call opens, the second closes.
    ASSERT_TRUE (isOpen());
    e.header.onClick();
    EXPECT_TRUE (isClosed());

    // Escape deletes the window and leaves the veil; the next press only hides the veil.
    e.header.onClick();
    ASSERT_TRUE (isOpen());
    // Called on the Component base, so no keyboard focus is needed. Returns true when the key is
    // consumed.
    EXPECT_TRUE (static_cast<juce::Component&> (*e.aboutWindow).keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_TRUE (e.aboutWindow == nullptr);
    // After the window has deleted itself, isClosed still fails until a press hides the overlay.
    EXPECT_TRUE (e.overlay.isVisible());
    clickAt (e, { 5 + 24, 5 + 24 });
    EXPECT_TRUE (isClosed());

    // The close button path ends the same way.
    e.header.onClick();
    ASSERT_TRUE (isOpen());
    e.aboutWindow->closeButtonPressed();
    EXPECT_TRUE (e.aboutWindow == nullptr);
    EXPECT_TRUE (e.overlay.isVisible());
    // Any press on the overlay hides it, not only one over the logo.
    clickAt (e, { 300, 300 });
    EXPECT_TRUE (isClosed());

    // Focus loss without the plug-in window active leaves the box open.
    e.header.onClick();
    ASSERT_TRUE (isOpen());
    // The box is not on the desktop, so the plug-in window is not active here and the box stays
    // open.
    e.aboutWindow->focusLost (juce::Component::focusChangedDirectly);
    EXPECT_TRUE (isOpen());

    // A press on the title does nothing.
    e.header.onClick();
    // The sixth toggle closes the box left open above.
    ASSERT_TRUE (isClosed());
    // (93, 35) lies in the title, which spans x 53 to 203 in the editor and has no press handler.
    clickAt (e, { 5 + 48 + 40, 5 + 30 });
    EXPECT_TRUE (isClosed());
}

TEST (AboutBox, OpenWindowIsDeletedWithTheEditor)
{
    EditorHarness h;
    h.editor->header.onClick();
    // SafePointer turns null when its component is deleted, so it observes the deletion without
    // owning the window.
    juce::Component::SafePointer<AboutWindow> window (h.editor->aboutWindow.getComponent());
    ASSERT_TRUE (window != nullptr);

    h.closeEditor();
    EXPECT_TRUE (window == nullptr);
}

//==============================================================================
TEST (EditorLifetime, OpeningAndClosingAHundredTimesLeaksNothing)
{
    EditorHarness h;
    h.closeEditor();
    // Baseline taken with no editor open.
    const auto desktopComponents = juce::Desktop::getInstance().getNumComponents();

    // One warm-up round fills JUCE's font and image caches.
    h.openEditor();
    // The warm-up also opens the about box, so its caches are filled too.
    h.editor->header.onClick();
    h.closeEditor();
    pumpMessages();

    std::size_t allocations = 0, deallocations = 0;
    {
        ScopedAllocationCounter counter;
        for (int i = 0; i < 100; ++i)
        {
            h.openEditor();
            // Every other round leaves the box open, so the editor's own deletion of the window is
            // covered as well.
            if (i % 2 == 0)
                h.editor->header.onClick(); // left open: the editor deletes it
            h.closeEditor();
        }
        // Cancelled asynchronous updates still sit in the message queue until it runs.
        pumpMessages (200);
        allocations = counter.getNumAllocations();
        deallocations = counter.getNumDeallocations();
    }

    // At least 50 allocations per editor shows the counter sees the editor's own allocations.
    EXPECT_GT (allocations, 100u * 50u);
    // A leak of even one block per editor would leave at least 100 blocks behind.
    EXPECT_LT ((long long) allocations - (long long) deallocations, 100LL)
        << allocations << " allocations, " << deallocations << " frees";
    // No window is left on the desktop, and the processor no longer points at an editor.
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), desktopComponents);
    EXPECT_EQ (h.processor->getActiveEditor(), nullptr);
}

//==============================================================================
TEST (EditorSnapshot, DrawsTitleKnobsAndWaveform)
{
    // A fresh settings folder keeps the scale at 1.0, so the pixel positions below are editor
    // coordinates.
    editortest::ScopedSettingsFolder settingsFolder ("DrawsTitleKnobsAndWaveform");
    EditorHarness h;
    pumpMessages();
    auto& context = h.processor->uiContext;

    // Spoken-like syllables in a reverberant room: the input keeps a slow tail after each syllable,
    // the output (what the effect leaves) a short one.
    juce::Random random (7);
    // Fixed start times and a fixed random seed make the snapshot the same on every run.
    const double syllableStarts[] = { 0.05, 0.32, 0.55, 0.95, 1.2, 1.38, 1.9, 2.15, 2.6, 2.82, 3.05 };
    // During a syllable the level follows a half sine up to its peak. After it, the level decays
    // from 30 % of the peak, where 6.9 / tailSeconds makes it fall by e^-6.9, about 1/1000, over
    // tailSeconds. Syllables combine by maximum, not by sum.
    const auto envelope = [&] (double t, double tailSeconds) {
        auto level = 0.0;
        for (auto start : syllableStarts)
        {
            const auto since = t - start;
            // Length ranges from 0.07 to 0.17 s and peak from 0.35 to 0.75, both derived from the
            // start time.
            const auto length = 0.12 + 0.05 * std::sin (start * 7.0);
            const auto peak = 0.35 + 0.4 * std::abs (std::sin (start * 3.1));
            if (since >= 0.0 && since < length)
                level = juce::jmax (level, peak * std::sin (juce::MathConstants<double>::pi * since / length));
            else if (since >= length)
                level = juce::jmax (level, peak * 0.3 * std::exp (-(since - length) * 6.9 / tailSeconds));
        }
        return level;
    };

    // The output leaves the effect delayed by its latency, as the waveform view expects.
    const auto latency = context.latencySamples.load();
    constexpr int blockSize = 2048;
    // 3.5 s at 48 kHz is 168000 samples, 168000 / 2048 = 82 in integer division, plus 4 gives 86
    // blocks, or 176128 samples.
    const auto numBlocks = (int) (3.5 * 48000.0) / blockSize + 4;
    // Input and output share the same noise, so the output is the same signal delayed, with a
    // shorter tail.
    std::vector<float> noise ((size_t) (numBlocks * blockSize));
    for (auto& n : noise)
        n = random.nextFloat() * 2.0f - 1.0f;

    for (int block = 0; block < numBlocks; ++block)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto n = block * blockSize + i;
            const auto t = (double) n / 48000.0;
            context.inputSamples.push ((float) envelope (t, 0.9) * noise[(size_t) n]);
            // Output sample n carries input sample n - latency. Before that it is silence.
            const auto delayed = n - latency;
            context.outputSamples.push (delayed < 0 ? 0.0f
                                                    : (float) envelope ((double) delayed / 48000.0, 0.12)
                                                          * noise[(size_t) delayed]);
        }
        // Each block is committed, then the view's timer callback runs directly, as many times as
        // there are blocks, so no real time has to pass.
        context.inputSamples.commit (blockSize);
        context.outputSamples.commit (blockSize);
        h.editor->spectrogramWrapper.timerCallback();
    }

    // Scale 1.0 keeps one image pixel per logical pixel, with children included.
    const auto image = h.editor->createComponentSnapshot (h.editor->getLocalBounds(), true, 1.0f);
    ASSERT_EQ (image.getWidth(), 354);
    ASSERT_EQ (image.getHeight(), 342);

    // Written for a person to inspect. No test compares it.
    const juce::File out (juce::String (OSTREL2_BINARY_DIR) + "/editor-snapshot.png");
    out.deleteFile();
    {
        juce::FileOutputStream stream (out);
        ASSERT_TRUE (stream.openedOk());
        juce::PNGImageFormat png;
        ASSERT_TRUE (png.writeImageToStream (image, stream));
    }
    EXPECT_TRUE (out.existsAsFile());

    const auto isWhite = [] (juce::Colour c) { return c.getRed() > 220 && c.getGreen() > 220 && c.getBlue() > 220; };
    const auto isCyan = [] (juce::Colour c) { return c.getRed() < 90 && c.getGreen() > 150 && c.getBlue() > 150; };
    const auto isArc = [] (juce::Colour c) { return c.getRed() < 200 && c.getGreen() > 150 && c.getBlue() > 150; };

    // The title's white glyphs.
    EXPECT_GT (countPixels (image, { 53, 5, 150, 49 }, isWhite), 150);
    // Each knob's value arc: sensitivity at 50 % up to 12 o'clock, reduction at its maximum all round.
    EXPECT_TRUE (isArc (image.getPixelAt (5 + 56 + 26, 232 + 24 + 29)));
    // The same height on the right side of the reduction knob, which its full arc reaches.
    EXPECT_TRUE (isArc (image.getPixelAt (5 + 188 + 74, 232 + 24 + 29)));
    // The sensitivity knob's arc stops at 12 o'clock, so its right side has no arc.
    EXPECT_FALSE (isArc (image.getPixelAt (5 + 56 + 74, 232 + 24 + 29)));
    // The output trace in the waveform area.
    EXPECT_GT (countPixels (image, { 5, 57, 344, 165 }, isCyan), 500);
    // The knob titles and value texts.
    EXPECT_GT (countPixels (image, { 61, 232, 100, 24 }, isWhite), 20);
}
