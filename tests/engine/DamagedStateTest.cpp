// Damaged saved states and misbehaving hosts, as found by fuzzing the state restore: a PARAM value of
// "nan" passes JUCE's range clamping and must never reach the audio; a blob whose XML repeats an
// attribute (ill-formed, yet accepted by JUCE's parser) restores nothing rather than a parameter value
// that the next save contradicts; text that JUCE's parser reads past the end of, or never finishes,
// restores nothing.
#include "ProcessorTestSupport.h"

#include <cmath>
#include <cstring>

namespace
{
using namespace processor_test;

void restore (QuenvarAudioProcessor& processor, const char* sensitivity, const char* reduction, const char* bypass)
{
    juce::XmlElement xml ("Ostrel2");

    for (const auto& [id, value] : { std::pair { ParameterIds::sensitivity, sensitivity }, std::pair { ParameterIds::maxReduction, reduction },
                                     std::pair { ParameterIds::bypass, bypass } })
    {
        auto* child = xml.createNewChildElement ("PARAM");
        child->setAttribute ("id", id);
        child->setAttribute ("value", value);
    }

    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (xml, blob);
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
}

struct RestoreCase
{
    const char* sensitivity;
    const char* reduction;
    const char* bypass;
    float expectedSensitivity, expectedReduction, expectedBypass;
};

TEST (DamagedState, SavedValueThatIsNoNumberKeepsTheCurrentValueAndInfinitiesClamp)
{
    const RestoreCase cases[] = {
        { "nan", "20", "nan", 17.0f, 20.0f, 1.0f },
        { "30", "nan", "0", 30.0f, 12.5f, 0.0f },
        { "-nan", "NaN", "nan", 17.0f, 12.5f, 1.0f },
        { "inf", "-inf", "inf", 100.0f, 0.0f, 1.0f },
        { "-inf", "1e39", "-1e39", 1.0f, unlimitedReductionDb, 0.0f },
        // An exponent JUCE's number parser would overflow on (found by fuzzing under UBSan), and
        // long runs of leading zeros, which it reads fine.
        { "30", "4e3899999999999999", "0", 30.0f, 12.5f, 0.0f },
        { "1e0000000000002", "1e-00000000000001", "1E+000000001", 100.0f, 0.1f, 1.0f },
    };

    for (const auto& c : cases)
    {
        QuenvarAudioProcessor processor;
        setParameter (processor, ParameterIds::sensitivity, 17.0f);
        setParameter (processor, ParameterIds::maxReduction, 12.5f);
        setParameter (processor, ParameterIds::bypass, 1.0f);

        restore (processor, c.sensitivity, c.reduction, c.bypass);

        SCOPED_TRACE (juce::String (c.sensitivity) + " " + c.reduction + " " + c.bypass);
        EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), c.expectedSensitivity);
        EXPECT_EQ (valueOf (processor, ParameterIds::maxReduction), c.expectedReduction);
        EXPECT_EQ (valueOf (processor, ParameterIds::bypass), c.expectedBypass);

        // What the host saves next restores to the same values.
        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        QuenvarAudioProcessor again;
        again.setStateInformation (saved.getData(), (int) saved.getSize());

        for (auto* id : { ParameterIds::sensitivity, ParameterIds::maxReduction, ParameterIds::bypass })
            EXPECT_EQ (valueOf (again, id), valueOf (processor, id)) << id;
    }
}

TEST (DamagedState, RepeatedAttributeRestoresNothing)
{
    const char* const texts[] = {
        R"(<Ostrel2 current_version="9"><PARAM id="sensitivity" value="10" value="-5"/></Ostrel2>)",
        R"(<Ostrel2 current_version="9" current_version="8"><PARAM id="sensitivity" value="10"/></Ostrel2>)",
        R"(<Ostrel2 current_version="9"><PARAM id="sensitivity" id="bypass" value="10"/></Ostrel2>)",
        R"(<Ostrel2 current_version="9"><X><Y a="1" a="2"/></X><PARAM id="sensitivity" value="10"/></Ostrel2>)",
    };

    for (const auto* text : texts)
        expectRestoresNothing (stateBlob (text), text);

    // The same text without the repetition is restored.
    QuenvarAudioProcessor processor;
    const auto blob = stateBlob (R"(<Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)");
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
    EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 10.0f);
    EXPECT_EQ (processor.currentVersion, "9");
}

TEST (DamagedState, TextThatIsNotUtf8RestoresNothing)
{
    // Found by fuzzing: JUCE's XML parser stepped past the end of this text (AddressSanitizer).
    expectRestoresNothing (corpusBlob ("invalid-utf8-header"), "corpus");

    // The smallest damage of that kind: a lead byte whose continuation is missing, in a valid blob.
    const juce::String good = R"(<Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)";
    auto truncated = stateBlob (good, (int) good.getNumBytesAsUTF8() + 1);
    static_cast<char*> (truncated.getData())[truncated.getSize() - 1] = (char) 0xe6;
    truncated.append ("", 1);
    expectRestoresNothing (truncated, "truncated");
}

TEST (DamagedState, ProcessingInstructionInsideAnElementRestoresNothing)
{
    // Found by fuzzing: JUCE's XML parser loops forever on "<?...?>" followed by text inside an
    // element, which would hang the host while it opens the project.
    const juce::MemoryBlock blobs[] = {
        corpusBlob ("processing-instruction-hang"),
        stateBlob (R"(<Ostrel2 current_version="9"><?pi?>text<PARAM id="sensitivity" value="10"/></Ostrel2>)"),
        stateBlob (R"(<?xml version="1.0"?> <Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"><?x?>y</PARAM></Ostrel2>)"),
    };

    for (const auto& blob : blobs)
        expectRestoresNothing (blob);

    // A declaration at the start stays fine, with or without white space before it.
    for (const auto* text : { R"(<?xml version="1.0" encoding="UTF-8"?> <Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)",
                              R"(  <?xml version="1.0"?><Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)" })
    {
        QuenvarAudioProcessor processor;
        const auto blob = stateBlob (text);
        processor.setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_EQ (valueOf (processor, ParameterIds::sensitivity), 10.0f) << text;
        EXPECT_EQ (processor.currentVersion, "9") << text;
    }
}

TEST (DamagedState, TextEndingInsideAHexReferenceRestoresNothing)
{
    // Found by fuzzing: the length field cuts the text right after "&#x"; JUCE's XML parser then
    // stepped over the terminating zero (AddressSanitizer).
    expectRestoresNothing (corpusBlob ("hex-reference-at-end"));
}

TEST (DamagedState, SettingsFileThatTheParserCannotHandleIsIgnored)
{
    // The same damage in the user settings file, which JUCE also reads with its XML parser.
    const auto blob = corpusBlob ("invalid-utf8-header");
    ASSERT_GT (blob.getSize(), 9u);

    const auto previous = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    const auto folder = juce::File (OSTREL2_BINARY_DIR).getChildFile ("test-config-damaged");
    folder.deleteRecursively();
    ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);

    const auto file = QuenvarAudioProcessor::createSettingsOptions().getDefaultFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    // The blob's text without its binary header, and the same text cut inside a multi-byte sequence.
    const juce::MemoryBlock texts[] = { juce::MemoryBlock (static_cast<const char*> (blob.getData()) + 8, blob.getSize() - 9),
                                        juce::MemoryBlock ("<PROPERTIES>\xe6", 13),
                                        juce::MemoryBlock ("<PROPERTIES><?x?>y</PROPERTIES>", 31) };

    for (const auto& text : texts)
    {
        ASSERT_TRUE (file.replaceWithData (text.getData(), text.getSize()));

        {
            QuenvarAudioProcessor processor;
            auto* settings = processor.uiContext.appProperties.getUserSettings();
            ASSERT_NE (settings, nullptr);
            EXPECT_EQ (settings->getIntValue ("ui_scaling", 2), 2);
        }

        // Ignored, not removed: the user's file is still there as it was.
        juce::MemoryBlock left;
        EXPECT_TRUE (file.loadFileAsData (left));
        EXPECT_EQ (left, text);
    }

    if (previous.isEmpty())
        ::unsetenv ("XDG_CONFIG_HOME");
    else
        ::setenv ("XDG_CONFIG_HOME", previous.toRawUTF8(), 1);

    folder.deleteRecursively();
}

TEST (NonFiniteParameters, NaNFromTheHostNeverReachesTheAudio)
{
    for (auto* id : { ParameterIds::sensitivity, ParameterIds::maxReduction, ParameterIds::bypass })
    {
        QuenvarAudioProcessor processor;
        processor.prepareToPlay (48000.0, 512);

        // As JUCE's VST3 wrapper applies a host's parameter change, unchecked.
        auto* parameter = processor.parameters.getParameter (id);
        const auto nan = std::numeric_limits<float>::quiet_NaN();
        parameter->setValue (nan);
        parameter->sendValueChangedMessageToListeners (nan);

        juce::Random random (1);
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;
        int nonFinite = 0;
        float peak = 0.0f;

        for (int n = 0; n < 200; ++n)
        {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    block.setSample (c, i, 0.3f * (random.nextFloat() - 0.5f));

            processor.processBlock (block, midi);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                {
                    const auto y = block.getSample (c, i);
                    nonFinite += std::isfinite (y) ? 0 : 1;
                    peak = std::isfinite (y) ? std::max (peak, std::abs (y)) : peak;
                }
        }

        EXPECT_EQ (nonFinite, 0) << id;
        EXPECT_GT (peak, 0.0f) << id;
    }
}
} // namespace
