// Damaged saved states and misbehaving hosts, as found by fuzzing the state restore: a PARAM value of
// "nan" passes JUCE's range clamping and must never reach the audio; a blob whose XML repeats an
// attribute (ill-formed, yet accepted by JUCE's parser) restores nothing rather than a parameter value
// that the next save contradicts; text that JUCE's parser reads past the end of, or never finishes,
// restores nothing.
#include "engine/QuenvarAudioProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
void setParameter (QuenvarAudioProcessor& processor, const char* id, float value)
{
    auto* parameter = processor.parameters.getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
}

float valueOf (QuenvarAudioProcessor& processor, const char* id)
{
    return processor.parameters.getRawParameterValue (id)->load();
}

void restore (QuenvarAudioProcessor& processor, const char* sensitivity, const char* reduction, const char* bypass)
{
    juce::XmlElement xml ("Ostrel2");

    for (const auto& [id, value] : { std::pair { "sensitivity", sensitivity }, std::pair { "max_reduction", reduction },
                                     std::pair { "bypass", bypass } })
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
        { "-inf", "1e39", "-1e39", 1.0f, 40.0f, 0.0f },
        // An exponent JUCE's number parser would overflow on (found by fuzzing under UBSan), and
        // long runs of leading zeros, which it reads fine.
        { "30", "4e3899999999999999", "0", 30.0f, 12.5f, 0.0f },
        { "1e0000000000002", "1e-00000000000001", "1E+000000001", 100.0f, 0.1f, 1.0f },
    };

    for (const auto& c : cases)
    {
        QuenvarAudioProcessor processor;
        setParameter (processor, "sensitivity", 17.0f);
        setParameter (processor, "max_reduction", 12.5f);
        setParameter (processor, "bypass", 1.0f);

        restore (processor, c.sensitivity, c.reduction, c.bypass);

        SCOPED_TRACE (juce::String (c.sensitivity) + " " + c.reduction + " " + c.bypass);
        EXPECT_EQ (valueOf (processor, "sensitivity"), c.expectedSensitivity);
        EXPECT_EQ (valueOf (processor, "max_reduction"), c.expectedReduction);
        EXPECT_EQ (valueOf (processor, "bypass"), c.expectedBypass);

        // What the host saves next restores to the same values.
        juce::MemoryBlock saved;
        processor.getStateInformation (saved);
        QuenvarAudioProcessor again;
        again.setStateInformation (saved.getData(), (int) saved.getSize());

        for (auto* id : { "sensitivity", "max_reduction", "bypass" })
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
    {
        QuenvarAudioProcessor processor;
        setParameter (processor, "sensitivity", 17.0f);
        processor.currentVersion = "2.0.1";

        juce::MemoryOutputStream blob;
        blob.writeInt (0x21324356);
        blob.writeInt ((int) std::strlen (text));
        blob.write (text, std::strlen (text));
        blob.writeByte (0);
        processor.setStateInformation (blob.getData(), (int) blob.getDataSize());

        EXPECT_EQ (valueOf (processor, "sensitivity"), 17.0f) << text;
        EXPECT_EQ (processor.currentVersion, "2.0.1") << text;
    }

    // The same text without the repetition is restored.
    QuenvarAudioProcessor processor;
    const juce::String good = R"(<Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)";
    juce::MemoryOutputStream blob;
    blob.writeInt (0x21324356);
    blob.writeInt ((int) good.getNumBytesAsUTF8());
    blob << good;
    blob.writeByte (0);
    processor.setStateInformation (blob.getData(), (int) blob.getDataSize());
    EXPECT_EQ (valueOf (processor, "sensitivity"), 10.0f);
    EXPECT_EQ (processor.currentVersion, "9");
}

TEST (DamagedState, TextThatIsNotUtf8RestoresNothing)
{
    // Found by fuzzing: JUCE's XML parser stepped past the end of this text (AddressSanitizer).
    juce::MemoryBlock blob;
    ASSERT_TRUE (juce::File (OSTREL2_SOURCE_DIR).getChildFile ("tests/fuzz/corpus/state/invalid-utf8-header").loadFileAsData (blob));

    // The smallest damage of that kind: a lead byte whose continuation is missing, in a valid blob.
    const juce::String good = R"(<Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)";
    juce::MemoryOutputStream truncated;
    truncated.writeInt (0x21324356);
    truncated.writeInt ((int) good.getNumBytesAsUTF8() + 1);
    truncated << good;
    truncated.writeByte ((char) 0xe6);
    truncated.writeByte (0);

    const auto truncatedBlob = truncated.getMemoryBlock();

    for (const auto* data : std::initializer_list<const juce::MemoryBlock*> { &blob, &truncatedBlob })
    {
        QuenvarAudioProcessor processor;
        setParameter (processor, "sensitivity", 17.0f);
        processor.currentVersion = "2.0.1";
        processor.setStateInformation (data->getData(), (int) data->getSize());

        EXPECT_EQ (valueOf (processor, "sensitivity"), 17.0f);
        EXPECT_EQ (processor.currentVersion, "2.0.1");
    }
}

TEST (DamagedState, ProcessingInstructionInsideAnElementRestoresNothing)
{
    // Found by fuzzing: JUCE's XML parser loops forever on "<?...?>" followed by text inside an
    // element, which would hang the host while it opens the project.
    juce::MemoryBlock found;
    ASSERT_TRUE (juce::File (OSTREL2_SOURCE_DIR).getChildFile ("tests/fuzz/corpus/state/processing-instruction-hang").loadFileAsData (found));

    const auto makeBlob = [] (const juce::String& text)
    {
        juce::MemoryOutputStream blob;
        blob.writeInt (0x21324356);
        blob.writeInt ((int) text.getNumBytesAsUTF8());
        blob << text;
        blob.writeByte (0);
        return blob.getMemoryBlock();
    };

    const juce::MemoryBlock blobs[] = {
        found,
        makeBlob (R"(<Ostrel2 current_version="9"><?pi?>text<PARAM id="sensitivity" value="10"/></Ostrel2>)"),
        makeBlob (R"(<?xml version="1.0"?> <Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"><?x?>y</PARAM></Ostrel2>)"),
    };

    for (const auto& blob : blobs)
    {
        QuenvarAudioProcessor processor;
        setParameter (processor, "sensitivity", 17.0f);
        processor.currentVersion = "2.0.1";
        processor.setStateInformation (blob.getData(), (int) blob.getSize());

        EXPECT_EQ (valueOf (processor, "sensitivity"), 17.0f);
        EXPECT_EQ (processor.currentVersion, "2.0.1");
    }

    // A declaration at the start stays fine, with or without white space before it.
    for (const auto* text : { R"(<?xml version="1.0" encoding="UTF-8"?> <Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)",
                              R"(  <?xml version="1.0"?><Ostrel2 current_version="9"><PARAM id="sensitivity" value="10"/></Ostrel2>)" })
    {
        QuenvarAudioProcessor processor;
        const auto blob = makeBlob (text);
        processor.setStateInformation (blob.getData(), (int) blob.getSize());
        EXPECT_EQ (valueOf (processor, "sensitivity"), 10.0f) << text;
        EXPECT_EQ (processor.currentVersion, "9") << text;
    }
}

TEST (DamagedState, TextEndingInsideAHexReferenceRestoresNothing)
{
    // Found by fuzzing: the length field cuts the text right after "&#x"; JUCE's XML parser then
    // stepped over the terminating zero (AddressSanitizer).
    juce::MemoryBlock blob;
    ASSERT_TRUE (juce::File (OSTREL2_SOURCE_DIR).getChildFile ("tests/fuzz/corpus/state/hex-reference-at-end").loadFileAsData (blob));

    QuenvarAudioProcessor processor;
    setParameter (processor, "sensitivity", 17.0f);
    processor.currentVersion = "2.0.1";
    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    EXPECT_EQ (valueOf (processor, "sensitivity"), 17.0f);
    EXPECT_EQ (processor.currentVersion, "2.0.1");
}

TEST (DamagedState, SettingsFileThatTheParserCannotHandleIsIgnored)
{
    // The same damage in the user settings file, which JUCE also reads with its XML parser.
    juce::MemoryBlock blob;
    ASSERT_TRUE (juce::File (OSTREL2_SOURCE_DIR).getChildFile ("tests/fuzz/corpus/state/invalid-utf8-header").loadFileAsData (blob));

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
        QuenvarAudioProcessor processor;
        auto* settings = processor.uiContext.appProperties.getUserSettings();
        ASSERT_NE (settings, nullptr);
        EXPECT_EQ (settings->getIntValue ("ui_scaling", 2), 2);
    }

    if (previous.isEmpty())
        ::unsetenv ("XDG_CONFIG_HOME");
    else
        ::setenv ("XDG_CONFIG_HOME", previous.toRawUTF8(), 1);

    folder.deleteRecursively();
}

TEST (NonFiniteParameters, NaNFromTheHostNeverReachesTheAudio)
{
    for (auto* id : { "sensitivity", "max_reduction", "bypass" })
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
