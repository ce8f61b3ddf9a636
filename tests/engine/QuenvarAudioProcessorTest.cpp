/*
 * Tests the plug-in processor as a host sees it: fixed answers about MIDI, programs and buses, the
 * three-parameter table with its ranges, defaults and texts, the accepted channel layouts, and the
 * FFT size chosen per sample rate. The SavedState tests check the exact saved blob, a round trip,
 * and how the version string travels with state. They also check that malformed blobs leave
 * parameters and version as they were. The last test checks that live processors share one
 * look-and-feel object, which is released when the last of them goes.
 */
#include "ProcessorTestSupport.h"

#include <cstring>

namespace
{
// Returns the saved state as a fresh block so that tests can compare blobs byte for byte.
juce::MemoryBlock saveState (QuenvarAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

using namespace processor_test;
} // namespace

TEST (QuenvarAudioProcessor, AnswersTheHostsQuestions)
{
    QuenvarAudioProcessor processor;

    EXPECT_EQ (processor.getName(), "Ostrel2");
    EXPECT_FALSE (processor.acceptsMidi());
    EXPECT_FALSE (processor.producesMidi());
    EXPECT_FALSE (processor.isMidiEffect());
    EXPECT_EQ (processor.getTailLengthSeconds(), 0.0);
    EXPECT_TRUE (processor.hasEditor());
    EXPECT_EQ (processor.getNumPrograms(), 1);
    EXPECT_EQ (processor.getCurrentProgram(), 0);

    // There is a single program named Default, and switching or renaming it has no effect.
    processor.setCurrentProgram (3);
    processor.changeProgramName (0, "Renamed");
    EXPECT_EQ (processor.getCurrentProgram(), 0);
    EXPECT_EQ (processor.getProgramName (0), "Default");

    EXPECT_EQ (processor.getBypassParameter(), processor.parameters.getParameter (ParameterIds::bypass));
    EXPECT_EQ (processor.uiContext.parameters, &processor.parameters);
    // The version stays empty until state is saved or restored.
    EXPECT_TRUE (processor.currentVersion.isEmpty());

    ASSERT_EQ (processor.getBusCount (true), 1);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (true, 0)->getName(), "Input");
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    // The main buses default to two channels each way.
    EXPECT_EQ (processor.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2);
}

TEST (QuenvarAudioProcessor, ParameterTable)
{
    QuenvarAudioProcessor processor;
    const auto& all = processor.getParameters();
    ASSERT_EQ (all.size(), 3);

    struct Row
    {
        const char* id;
        const char* name;
        float start, end, interval, defaultValue, normalisedDefault;
        const char* defaultText;
    };

    // normalisedDefault is (default - start) / (end - start): sensitivity 50 on 1 to 100 gives 49
    // / 99. Reduction defaults to its end, so 1, and its unlimited value shows as 40.0.
    const Row rows[] = {
        { ParameterIds::sensitivity, "Sensitivity", 1.0f, 100.0f, 1.0f, 50.0f, 49.0f / 99.0f, "50" },
        { ParameterIds::maxReduction, "Reduction", 0.0f, unlimitedReductionDb, 0.1f, unlimitedReductionDb, 1.0f, "40.0" },
    };

    for (size_t index = 0; index < std::size (rows); ++index)
    {
        const auto& row = rows[index];
        // Parameters are expected in order: sensitivity at 0, reduction at 1, bypass at 2.
        auto* parameter = dynamic_cast<juce::AudioParameterFloat*> (all[(int) index]);
        ASSERT_NE (parameter, nullptr) << row.id;
        EXPECT_EQ (parameter->getParameterID(), row.id);
        EXPECT_EQ (parameter->getName (100), row.name);
        EXPECT_EQ (parameter->getLabel(), "");
        EXPECT_EQ (parameter->range.start, row.start);
        EXPECT_EQ (parameter->range.end, row.end);
        EXPECT_EQ (parameter->range.interval, row.interval);
        EXPECT_EQ (parameter->range.skew, 1.0f);
        EXPECT_EQ (parameter->get(), row.defaultValue);
        EXPECT_NEAR (static_cast<juce::AudioProcessorParameter*> (parameter)->getDefaultValue(), row.normalisedDefault, 1e-6f);
        EXPECT_EQ (parameter->getCurrentValueAsText(), row.defaultText);
        EXPECT_TRUE (parameter->isAutomatable());
    }

    auto* bypass = dynamic_cast<juce::AudioParameterBool*> (all[2]);
    ASSERT_NE (bypass, nullptr);
    EXPECT_EQ (bypass->getParameterID(), ParameterIds::bypass);
    EXPECT_EQ (bypass->getName (100), "Bypass");
    EXPECT_FALSE (bypass->get());
    EXPECT_EQ (static_cast<juce::AudioProcessorParameter*> (bypass)->getDefaultValue(), 0.0f);

    // Texts and snapping of the library's defaults.
    auto* sensitivity = static_cast<juce::RangedAudioParameter*> (all[0]);
    auto* reduction = static_cast<juce::RangedAudioParameter*> (all[1]);
    // Reduction text keeps one decimal (12.34 shows as 12.3), and sensitivity text keeps none
    // (73.4 shows as 73).
    EXPECT_EQ (reduction->getText (reduction->convertTo0to1 (12.34f), 100), "12.3");
    EXPECT_EQ (sensitivity->getText (sensitivity->convertTo0to1 (73.4f), 100), "73");
    // The text 75 maps to the normalised value (75 - 1) / 99.
    EXPECT_NEAR (all[0]->getValueForText ("75"), 74.0f / 99.0f, 1e-6f);
}

TEST (QuenvarAudioProcessor, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    QuenvarAudioProcessor processor;
    using Set = juce::AudioChannelSet;

    struct Case
    {
        Set in, out;
        bool accepted;
    };

    // Only mono to mono and stereo to stereo are accepted. Mismatched, disabled and multichannel
    // sets are refused.
    const Case cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::disabled(), Set::stereo(), false },
        { Set::stereo(), Set::disabled(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::quadraphonic(), Set::quadraphonic(), false },
    };

    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (processor.checkBusesLayoutSupported (layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }

    // A layout with no buses at all is refused as well.
    juce::AudioProcessor::BusesLayout noBuses;
    EXPECT_FALSE (processor.checkBusesLayoutSupported (noBuses));
}

TEST (QuenvarAudioProcessor, ChoosesFrameSizeAndLatencyBySampleRate)
{
    struct Case
    {
        double rate;
        int fftSize;
    };

    // Rates up to 32000 get 1024, and 32001 already gets 2048. 88.2 and 96 kHz get 4096 and 192
    // kHz gets 8192, while 176.4 kHz is expected to get 2048.
    const Case cases[] = { { 22050.0, 1024 }, { 32000.0, 1024 }, { 32001.0, 2048 }, { 44100.0, 2048 }, { 48000.0, 2048 }, { 88200.0, 4096 }, { 96000.0, 4096 }, { 176400.0, 2048 }, { 192000.0, 8192 } };

    for (const auto& c : cases)
        EXPECT_EQ (QuenvarAudioProcessor::fftSizeForSampleRate (c.rate), c.fftSize) << c.rate;
}

//==============================================================================
TEST (SavedState, FreshProcessorSavesTheExactBlob)
{
    QuenvarAudioProcessor processor;
    const auto blob = saveState (processor);
    const auto* bytes = static_cast<const uint8_t*> (blob.getData());

    // The saved XML lists bypass, max_reduction and sensitivity in that order, each value with one
    // decimal.
    const juce::String expectedText = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Ostrel2 current_version=\"" JucePlugin_VersionString "\">"
                                      "<PARAM id=\"bypass\" value=\"0.0\"/>"
                                      "<PARAM id=\"max_reduction\" value=\"40.0\"/>"
                                      "<PARAM id=\"sensitivity\" value=\"50.0\"/></Ostrel2>";

    // Blob layout: a 4-byte magic, a 4-byte little-endian text length, the UTF-8 text and one zero
    // byte, so the size is the text bytes plus 9.
    ASSERT_EQ (blob.getSize(), (size_t) expectedText.getNumBytesAsUTF8() + 9);
    EXPECT_EQ (std::memcmp (bytes, "VC2!", 4), 0);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), (juce::uint32) (blob.getSize() - 9));
    EXPECT_EQ (juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes + 8),
                                       (int) blob.getSize() - 9),
               expectedText);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    // Saving stamps the build's version into the processor, and saving again gives the same bytes.
    EXPECT_EQ (processor.currentVersion, JucePlugin_VersionString);
    EXPECT_EQ (saveState (processor), blob);
}

TEST (SavedState, RoundTripsIntoAFreshProcessor)
{
    QuenvarAudioProcessor source;
    setParameter (source, ParameterIds::sensitivity, 73.0f);
    setParameter (source, ParameterIds::maxReduction, 12.5f);
    setParameter (source, ParameterIds::bypass, 1.0f);
    const auto blob = saveState (source);

    QuenvarAudioProcessor restored;
    restored.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (valueOf (restored, ParameterIds::sensitivity), 73.0f);
    EXPECT_FLOAT_EQ (valueOf (restored, ParameterIds::maxReduction), 12.5f);
    EXPECT_EQ (valueOf (restored, ParameterIds::bypass), 1.0f);
    // A restored processor saves the identical blob, version included.
    EXPECT_EQ (saveState (restored), blob);
}

TEST (SavedState, KeepsTheVersionABlobBrings)
{
    QuenvarAudioProcessor processor;
    // The length field of 200 exceeds the text, yet the blob still restores both version and
    // parameter.
    const auto withVersion = stateBlob ("<Ostrel2 current_version=\"1.9.7\"><PARAM id=\"sensitivity\" value=\"10\"/></Ostrel2>", 200);
    processor.setStateInformation (withVersion.getData(), (int) withVersion.getSize());
    EXPECT_EQ (processor.currentVersion, "1.9.7");
    EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 10.0f);

    const auto saved = saveState (processor);
    const auto savedText = juce::String::fromUTF8 (static_cast<const char*> (saved.getData()) + 8, (int) saved.getSize() - 9);
    EXPECT_TRUE (savedText.contains ("current_version=\"1.9.7\"")) << savedText;

    // A blob without a version leaves the held version as it was.
    const auto withoutVersion = stateBlob ("<Ostrel2><PARAM id=\"sensitivity\" value=\"20\"/></Ostrel2>", 200);
    processor.setStateInformation (withoutVersion.getData(), (int) withoutVersion.getSize());
    EXPECT_EQ (processor.currentVersion, "1.9.7");
    EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 20.0f);

    // A root tag differing only in case is the same state; another tree is not, but its version counts.
    const auto otherCase = stateBlob ("<OSTREL2><PARAM id=\"sensitivity\" value=\"30\"/></OSTREL2>", 200);
    processor.setStateInformation (otherCase.getData(), (int) otherCase.getSize());
    EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 30.0f);

    const auto otherTree = stateBlob ("<Other current_version=\"7\"><PARAM id=\"sensitivity\" value=\"90\"/></Other>", 200);
    processor.setStateInformation (otherTree.getData(), (int) otherTree.getSize());
    EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 30.0f);
    EXPECT_EQ (processor.currentVersion, "7");
}

TEST (SavedState, BadBlobsRestoreNothingAndNeverCrash)
{
    const juce::String goodText = "<Ostrel2 current_version=\"9.9\"><PARAM id=\"sensitivity\" value=\"11\"/></Ostrel2>";
    // The valid blob from which most faulty cases are cut or altered.
    const auto good = stateBlob (goodText, goodText.getNumBytesAsUTF8());

    struct Case
    {
        const char* what;
        juce::MemoryBlock blob;
    };

    std::vector<Case> cases;
    cases.push_back ({ "empty", {} });
    // Only the magic and the length field, with no text.
    cases.push_back ({ "eight bytes", juce::MemoryBlock (good.getData(), 8) });
    {
        auto wrongMagic = good;
        static_cast<char*> (wrongMagic.getData())[0] = 'X';
        cases.push_back ({ "wrong magic", wrongMagic });
    }
    cases.push_back ({ "zero length", stateBlob (goodText, 0) });
    cases.push_back ({ "negative length", stateBlob (goodText, -5) });
    cases.push_back ({ "unparsable text", stateBlob ("<Ostrel2 current_version=\"9.9\"><PARAM id=", 100) });
    cases.push_back ({ "not xml", stateBlob ("hello, world", 12) });
    // A length field of 20 leaves only a fragment of the text.
    cases.push_back ({ "truncated by the length field", stateBlob (goodText, 20) });
    {
        juce::MemoryBlock random (4096);
        juce::Random rng (1234);
        rng.fillBitsRandomly (random.getData(), random.getSize());
        cases.push_back ({ "random bytes", random });
        // push_back copied the block, so the earlier case keeps its random first bytes while this
        // one starts with a valid magic.
        std::memcpy (random.getData(), "VC2!", 4);
        cases.push_back ({ "random bytes after the magic", random });
    }

    for (const auto& c : cases)
    {
        QuenvarAudioProcessor processor;
        // A non-default version shows whether a failed restore touched it.
        processor.currentVersion = "1.0.0";
        processor.setStateInformation (c.blob.getData(), (int) c.blob.getSize());
        EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 50.0f) << c.what;
        EXPECT_EQ (processor.currentVersion, "1.0.0") << c.what;
    }

    QuenvarAudioProcessor processor;
    // A null pointer with a nonzero size must also leave state alone.
    processor.setStateInformation (nullptr, 100);
    EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 50.0f);
}

TEST (SavedState, LengthFieldBeyondTheDataUsesTheBytesPresent)
{
    const juce::String text = "<Ostrel2><PARAM id=\"max_reduction\" value=\"6\"/></Ostrel2>";
    // The length field points far beyond the data, and 22 bytes of garbage follow the text.
    auto blob = stateBlob (text, 100000);
    blob.append ("garbage after the text", 22);

    QuenvarAudioProcessor processor;
    // The size passed excludes the 22 appended bytes, so only the bytes present within that size
    // are read and the parameter still restores.
    processor.setStateInformation (blob.getData(), (int) blob.getSize() - 22);
    EXPECT_EQ (valueOf (processor, ParameterIds::maxReduction), 6.0f);
}

//==============================================================================
TEST (SharedLookAndFeel, OneInstanceWhileProcessorsLiveGoneAfterTheLast)
{
    // A weak reference lets the test watch the shared object go away without keeping it alive.
    juce::WeakReference<juce::LookAndFeel> shared;

    {
        auto first = std::make_unique<QuenvarAudioProcessor>();
        auto second = std::make_unique<QuenvarAudioProcessor>();
        shared = &first->lookAndFeel.get();
        // Both processors hold the same instance, counted twice.
        EXPECT_EQ (&second->lookAndFeel.get(), shared.get());
        EXPECT_EQ (first->lookAndFeel.getReferenceCount(), 2);

        first.reset();
        EXPECT_EQ (&second->lookAndFeel.get(), shared.get());
        EXPECT_EQ (second->lookAndFeel.getReferenceCount(), 1);
        EXPECT_NE (shared.get(), nullptr);
    }

    // Once the last owner is gone, the shared object is destroyed.
    EXPECT_EQ (shared.get(), nullptr);

    // A new processor creates a fresh shared instance with a single reference.
    QuenvarAudioProcessor later;
    EXPECT_NE (&later.lookAndFeel.get(), nullptr);
    EXPECT_EQ (later.lookAndFeel.getReferenceCount(), 1);
}
