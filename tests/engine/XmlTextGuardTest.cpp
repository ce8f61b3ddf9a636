// The screen in front of JUCE's XML parser: the texts that make the parser read past its end or
// loop forever are refused (with some harmless neighbours: any incomplete reference), and
// everything JUCE itself writes passes.
#include "engine/XmlTextGuard.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
struct TextCase
{
    std::string text;
    bool safe;
};

TEST (XmlTextGuard, RefusesTextsTheParserMishandles)
{
    const TextCase cases[] = {
        { R"(<?xml version="1.0" encoding="UTF-8"?> <Ostrel2 current_version="2.0.1"/>)", true },
        { "  \n<?xml version=\"1.0\"?><a/>", true },
        { "<a>&#x41;&#X42;&#65;&amp;&lt;</a>", true },
        { "<a>&#x", false },
        { "<a>&#x4", false },
        { "<a>&#XfF", false },
        { "<a>&#x4g</a>", false }, // references must be complete
        { "<a>&#", false },
        { "<a>&#12", false },
        { "<a>&</a>", false },
        { "<a>&;</a>", false },
        { "<m>&<A>&#x;", false },         // found by fuzzing: the "name" is re-read as markup
        { "<a>&nbsp;&x-1.y;</a>", true }, // unknown names are harmless
        { "<a>&#1114111;&#x10FFFF;</a>", true },
        { "<a>&#1114112;</a>", false }, // beyond Unicode: saved back as a negative number
        { "<a>&#x110000;</a>", false },
        { "<a>&#99999999999999999999;</a>", false },
        { "<!DOCTYPE a [<!ENTITY e \"<b>&#x\">]><a>&e;</a>", false },
        { "<!doctype a><a/>", false },
        { "<a><!-- c --><![CDATA[x]]></a>", true },
        { std::string ("<a>&#x4\0tail", 12), false }, // the parser's text ends at the zero byte
        { "<a><?pi?>text</a>", false },
        { "<?xml version=\"1.0\"?><a><?pi?></a>", false },
        { "x<?xml version=\"1.0\"?><a/>", false },
        { "<a>\xe6\xe6</a>", false }, // a lead byte without continuation bytes
        { "<a>\xc3\xa9</a>", true },  // a complete two-byte sequence
        { "<a>\xff</a>", false },
        { "<P\xc1\xadm/>", false },           // found by fuzzing: an overlong 'm', which JUCE's own check lets through
        { "<a>\xed\xa0\x80</a>", false },     // an encoded surrogate
        { "<a>\xf4\x90\x80\x80</a>", false }, // beyond U+10FFFF
        { "<a>\xe2\x82\xac\xf0\x9f\x8e\xb5</a>", true },
        { "<a>&#xD800;</a>", false },
        { "<a>&#55295;&#xE000;</a>", true },
        { "", true },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isSafeXmlText (c.text.data(), (int) c.text.size()), c.safe) << c.text;
}

TEST (XmlTextGuard, EverySavedStateAndSettingsFileJuceWritesPasses)
{
    // Every character JUCE may escape, in attribute values and text, as copyXmlToBinary writes it.
    juce::String awkward;

    for (juce::juce_wchar c = 1; c < 0x300; ++c)
        awkward += juce::String::charToString (c);

    awkward += juce::String::fromUTF8 ("\xf0\x9f\x8e\xb5 <?x?> &#x &amp; ]]> -->");

    juce::XmlElement xml ("Ostrel2");
    xml.setAttribute ("current_version", awkward);
    xml.createNewChildElement ("PARAM")->addTextElement (awkward);

    juce::MemoryBlock blob;
    juce::AudioProcessor::copyXmlToBinary (xml, blob);
    EXPECT_TRUE (isSafeStateBlob (blob.getData(), (int) blob.getSize()));

    const auto text = xml.toString();
    EXPECT_TRUE (isSafeXmlText (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));

    // And it reads back as it was written.
    const auto parsed = juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    ASSERT_NE (parsed, nullptr);
    EXPECT_EQ (parsed->getStringAttribute ("current_version"), awkward);
}

TEST (XmlTextGuard, OnlyBlobsTheParserWouldSeeAreScreened)
{
    const auto blob = [] (std::uint32_t magic, std::int32_t length, const std::string& text) {
        juce::MemoryOutputStream out;
        out.writeInt ((int) magic);
        out.writeInt (length);
        out.write (text.data(), text.size());
        return out.getMemoryBlock();
    };

    const std::string bad = "<a><?pi?>text</a>";
    const auto check = [] (const juce::MemoryBlock& b) { return isSafeStateBlob (b.getData(), (int) b.getSize()); };

    EXPECT_FALSE (check (blob (0x21324356, (int) bad.size(), bad)));
    EXPECT_TRUE (check (blob (0x21324355, (int) bad.size(), bad))); // another magic: never parsed
    EXPECT_TRUE (check (blob (0x21324356, 0, bad)));                // no length: never parsed
    EXPECT_TRUE (check (blob (0x21324356, 3, bad)));                // "<a>" only is parsed
    EXPECT_FALSE (check (blob (0x21324356, 1000, bad)));            // the bytes present are parsed
    EXPECT_TRUE (isSafeStateBlob (nullptr, 0));
}
} // namespace
