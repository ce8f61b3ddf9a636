// The hosted instance as JUCE's VST3 host sees it: description, parameters through the edit
// controller, bus arrangements through IAudioProcessor, reported latency and saved state.
#include "DisplayTestSupport.h"
#include "HostTestSupport.h"

#include <pluginterfaces/vst/vstspeaker.h>

#include <gtest/gtest.h>

namespace
{
using HostTestSupport::loadPlugin;

// Checks what a host reads before processing: the name, vendor, version and category, a stereo-in,
// stereo-out effect without MIDI or tail, an editor, and one named bus on each side.
TEST (HostedPluginTest, DescriptionMatchesTheProduct)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    const auto& description = plugin->getDescription();

    EXPECT_EQ (description.name, "Ostrel2");
    EXPECT_EQ (description.manufacturerName, "brelvane");
    EXPECT_EQ (description.version, JucePlugin_VersionString);
    EXPECT_EQ (description.category, "Fx|Restoration");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);

    auto& instance = plugin->getInstance();
    EXPECT_FALSE (instance.acceptsMidi());
    EXPECT_FALSE (instance.producesMidi());
    EXPECT_EQ (instance.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (instance.getNumPrograms(), 0); // the wrapper publishes no program list for a single program
    EXPECT_TRUE (instance.hasEditor());
    ASSERT_EQ (instance.getBusCount (true), 1);
    ASSERT_EQ (instance.getBusCount (false), 1);
    EXPECT_EQ (instance.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (instance.getBus (false, 0)->getName(), "Output");
}

// One row per parameter, in the order the host lists them. Normalised values follow from each
// range: Sensitivity 1 to 100 puts 50 at 49/99 and typed 73 at 72/99, and Reduction 0 to 40 puts
// 12.5 at 0.3125.
struct ParameterCase
{
    const char* name;
    float defaultNormalised;
    const char* defaultText;
    const char* textAtZero;
    const char* textAtOne;
    const char* someText; // typed by a user...
    float someNormalised; // ...and what the plug-in makes of it
    bool isBypass;
};

TEST (HostedPluginTest, ParametersThroughTheEditController)
{
    const ParameterCase table[] = {
        { "Sensitivity", 49.0f / 99.0f, "50", "1", "100", "73", 72.0f / 99.0f, false },
        { "Reduction", 1.0f, "40.0", "0.0", "40.0", "12.5", 12.5f / 40.0f, false },
        { "Bypass", 0.0f, "Off", "Off", "On", "On", 1.0f, true },
    };

    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    auto& instance = plugin->getInstance();

    // The wrapper adds no program or MIDI-controller parameters of its own.
    ASSERT_EQ (instance.getParameters().size(), (int) std::size (table));

    // Rows are matched to parameters by position, so the table order must follow the layout order.
    for (size_t index = 0; index < std::size (table); ++index)
    {
        const auto& expected = table[index];
        SCOPED_TRACE (expected.name);
        auto* parameter = instance.getParameters()[(int) index];

        EXPECT_EQ (parameter->getName (128), expected.name); // host order = layout order
        EXPECT_NEAR (parameter->getDefaultValue(), expected.defaultNormalised, 1.0e-6f);
        EXPECT_NEAR (parameter->getValue(), expected.defaultNormalised, 1.0e-6f);
        EXPECT_EQ (parameter->getText (parameter->getDefaultValue(), 128), expected.defaultText);
        EXPECT_EQ (parameter->getText (0.0f, 128), expected.textAtZero);
        EXPECT_EQ (parameter->getText (1.0f, 128), expected.textAtOne);
        // Text is turned into a normalised value the way a host does when a user types into its
        // own parameter field.
        EXPECT_NEAR (parameter->getValueForText (expected.someText), expected.someNormalised, 1.0e-6f);
        EXPECT_EQ (parameter->getLabel(), "");
        EXPECT_TRUE (parameter->isAutomatable());
        EXPECT_EQ (instance.getBypassParameter() == parameter, expected.isBypass);
        EXPECT_EQ (parameter->isDiscrete(), expected.isBypass); // only the switch has steps
    }

    // The bypass switch has exactly two states, Off and On.
    EXPECT_EQ (instance.getBypassParameter()->getNumSteps(), 2);
}

TEST (HostedPluginTest, OutOfRangeTextIsClamped)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    // Text beyond either end of a range clamps to 0 or 1 instead of being refused: 500 and 99 both
    // give 1, and -3 gives 0.
    EXPECT_EQ (plugin->findParameter ("Sensitivity")->getValueForText ("500"), 1.0f);
    EXPECT_EQ (plugin->findParameter ("Sensitivity")->getValueForText ("-3"), 0.0f);
    EXPECT_EQ (plugin->findParameter ("Reduction")->getValueForText ("99"), 1.0f);
}

TEST (HostedPluginTest, AcceptsOnlyMatchingMonoOrStereoArrangements)
{
    using namespace Steinberg::Vst::SpeakerArr;

    struct Case
    {
        const char* label;
        Steinberg::Vst::SpeakerArrangement input, output;
        bool accepted;
    };

    const Case table[] = {
        { "mono to mono", kMono, kMono, true },
        { "stereo to stereo", kStereo, kStereo, true },
        { "mono to stereo", kMono, kStereo, false },
        { "stereo to mono", kStereo, kMono, false },
        { "5.1 to 5.1", k51, k51, false },
        { "quad to quad", kStereoSurround, kStereoSurround, false },
        { "no input to stereo", kEmpty, kStereo, false },
    };

    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    // Arrangements are queried on a released instance; afterwards mono and stereo are applied for
    // real and checked on both the input and output side.
    plugin->release();

    for (const auto& testCase : table)
        EXPECT_EQ (plugin->acceptsArrangement (testCase.input, testCase.output), testCase.accepted) << testCase.label;

    for (int channels : { 1, 2 })
    {
        EXPECT_TRUE (plugin->setChannelCount (channels));
        EXPECT_EQ (plugin->getInstance().getTotalNumInputChannels(), channels);
        EXPECT_EQ (plugin->getInstance().getTotalNumOutputChannels(), channels);
    }
}

// Each latency is two and a half frames: 2560, 5120, 10240 and 20480 are 2.5 times 1024, 2048,
// 4096 and 8192. 32001 Hz, just above 32000, already takes 2048-sample frames, and the final 48000
// checks that the latency comes back down.
TEST (HostedPluginTest, ReportsTwoAndAHalfFramesOfLatencyPerSampleRate)
{
    struct Case
    {
        double sampleRate;
        int latency;
    };

    // Only the exact rates 88.2/96 kHz and 192 kHz take the larger frames; 176.4 kHz keeps 2048.
    const Case table[] = {
        { 22050.0, 2560 },
        { 32000.0, 2560 },
        { 32001.0, 5120 },
        { 44100.0, 5120 },
        { 48000.0, 5120 },
        { 88200.0, 10240 },
        { 96000.0, 10240 },
        { 176400.0, 5120 },
        { 192000.0, 20480 },
        { 48000.0, 5120 },
    };

    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    for (const auto& testCase : table)
    {
        // Every rate gets a release before its prepare, so each reported latency belongs to a
        // fresh preparation.
        plugin->release();
        plugin->prepare (testCase.sampleRate, 512);
        EXPECT_EQ (plugin->getLatencySamples(), testCase.latency) << testCase.sampleRate << " Hz";
    }
}

// The component's state stream starts with JUCE's binary XML block ("VC2!", text length, text,
// zero byte); the wrapper's own data follows it.
std::unique_ptr<juce::XmlElement> parseComponentState (const juce::MemoryBlock& state)
{
    // The 4-byte magic, 4-byte length and at least the terminator byte need at least 9 bytes.
    if (state.getSize() < 9 || std::memcmp (state.getData(), "VC2!", 4) != 0)
        return {};

    // The text length is read little-endian from bytes 4 to 7.
    const auto length = (size_t) juce::ByteOrder::littleEndianInt (static_cast<const char*> (state.getData()) + 4);

    // A length of 10 needs the zero byte at offset 18, so the block must hold at least 19 bytes; a
    // zero length is refused.
    if (length == 0 || 8 + length >= state.getSize() || state[8 + length] != 0)
        return {};

    // The terminator is left out of the parsed text; text that is not XML gives null.
    return juce::parseXML (juce::String::fromUTF8 (static_cast<const char*> (state.getData()) + 8, (int) length));
}

TEST (HostedPluginTest, ComponentStateCarriesVersionAndParameterValues)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    plugin->prepare (48000.0, 512);

    ASSERT_TRUE (plugin->setParameterText ("Sensitivity", "73"));
    ASSERT_TRUE (plugin->setParameterText ("Reduction", "12.5"));
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    plugin->process (block, false); // parameter changes reach the processor with a block

    auto xml = parseComponentState (plugin->getComponentState());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Ostrel2"));
    EXPECT_EQ (xml->getStringAttribute ("current_version"), JucePlugin_VersionString);

    std::map<juce::String, double> values;

    // Values are keyed by id, so a size of three means three distinct ids were saved.
    for (auto* child : xml->getChildWithTagNameIterator ("PARAM"))
        values[child->getStringAttribute ("id")] = child->getDoubleAttribute ("value");

    EXPECT_EQ (values.size(), 3u);
    EXPECT_DOUBLE_EQ (values["sensitivity"], 73.0);
    EXPECT_NEAR (values["max_reduction"], 12.5, 1.0e-5);
    // operator[] would insert a missing id as 0.0, the very value expected for bypass, so presence
    // is checked on its own.
    EXPECT_EQ (values.count ("bypass"), 1u);
    EXPECT_DOUBLE_EQ (values["bypass"], 0.0);
}

TEST (HostedPluginTest, StateRoundTripRestoresEveryParameterInAFreshInstance)
{
    // The saves are kept outside the scope so that the original instance is gone before the
    // restore, and nothing is shared with it.
    juce::MemoryBlock saved, savedComponent;

    {
        auto original = loadPlugin();
        ASSERT_NE (original, nullptr);
        original->prepare (48000.0, 512);
        original->setParameterText ("Sensitivity", "17");
        original->setParameterText ("Reduction", "7.5");
        original->setParameterText ("Bypass", "On");
        juce::AudioBuffer<float> block (2, 512);
        block.clear();
        original->process (block, false);
        saved = original->getState();
        savedComponent = original->getComponentState();
    }

    auto restored = loadPlugin();
    ASSERT_NE (restored, nullptr);
    restored->prepare (48000.0, 512);
    // The default is confirmed first, so that 17 after the restore can only come from the saved
    // state.
    EXPECT_EQ (restored->getParameterText ("Sensitivity"), "50");

    restored->setState (saved);

    EXPECT_EQ (restored->getParameterText ("Sensitivity"), "17");
    EXPECT_EQ (restored->getParameterText ("Reduction"), "7.5");
    EXPECT_EQ (restored->getParameterText ("Bypass"), "On");

    // The processor side holds the same values: its own saved text is the one it was given.
    auto before = parseComponentState (savedComponent);
    auto after = parseComponentState (restored->getComponentState());
    ASSERT_NE (before, nullptr);
    ASSERT_NE (after, nullptr);
    // Comparing the whole XML text covers the version attribute and every parameter at once.
    EXPECT_EQ (after->toString(), before->toString());
}

// Builds JUCE's binary XML layout by hand: the magic, the text length written little-endian by
// writeInt, the UTF-8 text, then one zero byte.
juce::MemoryBlock makeBinaryXml (const juce::String& text)
{
    juce::MemoryBlock block;
    // false makes the stream write from the start of the empty block instead of appending.
    juce::MemoryOutputStream out (block, false);
    out.write ("VC2!", 4);
    out.writeInt ((int) text.getNumBytesAsUTF8());
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte (0);
    return block;
}

TEST (HostedPluginTest, ComponentRestoresAStateWrittenElsewhere)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);

    // A project saved by another version: its version text must survive the next save.
    const auto blob = makeBinaryXml ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Ostrel2 current_version=\"1.9.0\">"
                                     "<PARAM id=\"sensitivity\" value=\"20.0\"/><PARAM id=\"max_reduction\" value=\"3.5\"/>"
                                     "<PARAM id=\"bypass\" value=\"1.0\"/></Ostrel2>");
    // The restore must keep the blob's version text "1.9.0" rather than replace it with the
    // running version.
    ASSERT_TRUE (plugin->setComponentState (blob));

    auto xml = parseComponentState (plugin->getComponentState());
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getStringAttribute ("current_version"), "1.9.0");
    ASSERT_NE (xml->getChildByAttribute ("id", "sensitivity"), nullptr);
    EXPECT_DOUBLE_EQ (xml->getChildByAttribute ("id", "sensitivity")->getDoubleAttribute ("value"), 20.0);
    EXPECT_DOUBLE_EQ (xml->getChildByAttribute ("id", "max_reduction")->getDoubleAttribute ("value"), 3.5);
    EXPECT_DOUBLE_EQ (xml->getChildByAttribute ("id", "bypass")->getDoubleAttribute ("value"), 1.0);
}

TEST (HostedPluginTest, UnusableComponentStateChangesNothing)
{
    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    const auto before = parseComponentState (plugin->getComponentState());
    ASSERT_NE (before, nullptr);

    // The magic, a length field of zero and the terminator: the layout is right but the text is
    // empty.
    juce::MemoryBlock zeroLength ("VC2!\0\0\0\0\0", 9);
    juce::MemoryBlock otherMagic = makeBinaryXml ("<Ostrel2 current_version=\"9\"><PARAM id=\"sensitivity\" value=\"5\"/></Ostrel2>");
    // Changing only the first byte leaves an otherwise valid block that carries a different magic.
    static_cast<char*> (otherMagic.getData())[0] = 'W';

    // "eight bytes" claims 16 bytes of text but stops after the length field.
    const std::pair<const char*, juce::MemoryBlock> table[] = {
        { "eight bytes", juce::MemoryBlock ("VC2!\x10\0\0\0", 8) },
        { "length field of zero", zeroLength },
        { "other magic", otherMagic },
        { "zeros", juce::MemoryBlock (1000, true) },
        { "not XML", makeBinaryXml ("this is not xml <<<") },
    };

    for (const auto& [label, garbage] : table)
    {
        // The return value is ignored; only the saved state afterwards must match what it was
        // before.
        plugin->setComponentState (garbage);
        const auto after = parseComponentState (plugin->getComponentState());
        ASSERT_NE (after, nullptr) << label;
        EXPECT_EQ (after->toString(), before->toString()) << label;
    }
}
} // namespace

namespace
{
// Opens the editor as a top-level desktop window, the way a host window shows it, and tears it
// down again.
TEST (HostedPluginEditorTest, EditorOpensInAHostWindow)
{
    SKIP_WITHOUT_DISPLAY();

    auto plugin = loadPlugin();
    ASSERT_NE (plugin, nullptr);
    plugin->prepare (48000.0, 512);
    auto& instance = plugin->getInstance();

    std::unique_ptr<juce::AudioProcessorEditor> editor (instance.createEditorIfNeeded());
    ASSERT_NE (editor, nullptr);

    editor->setOpaque (true);
    editor->addToDesktop (0);
    editor->setVisible (true);
    // The message loop runs for 500 ms so that the window's creation and layout messages are
    // handled before it is checked.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (500);

    EXPECT_TRUE (editor->isOnDesktop());
    EXPECT_GT (editor->getWidth(), 100);
    EXPECT_GT (editor->getHeight(), 100);

    // Audio keeps flowing while the window is open.
    juce::AudioBuffer<float> block (2, 512);
    block.clear();
    plugin->process (block, false);

    // The instance tracks the editor it created, so it is told before the editor is destroyed.
    instance.editorBeingDeleted (editor.get());
    editor.reset();
    // Messages still queued for the destroyed window are handled before the test ends.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
}
} // namespace
