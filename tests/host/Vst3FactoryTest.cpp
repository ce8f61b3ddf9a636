// The module's factory as a host sees it before creating anything: entry points, vendor, flags and
// the two classes with their ids, read through IPluginFactory2/3 without JUCE's hosting layer.
#include "HostTestSupport.h"
#include "Vst3ModuleInfo.h"

#include <gtest/gtest.h>

namespace
{
// Class ids are four 32-bit words stored most significant byte first on Linux (the SDK's
// non-COM layout); the last two words are the manufacturer code and the plug-in code as text.
std::array<std::uint8_t, 16> classIdBytes (std::uint32_t first, std::uint32_t second)
{
    return { (std::uint8_t) (first >> 24), (std::uint8_t) (first >> 16), (std::uint8_t) (first >> 8), (std::uint8_t) first,
             (std::uint8_t) (second >> 24), (std::uint8_t) (second >> 16), (std::uint8_t) (second >> 8), (std::uint8_t) second,
             'X', 'q', 'z', 'j', 'Z', 'Q', 'X', '9' };
}

class Vst3FactoryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        ASSERT_TRUE (Vst3ModuleInfo::read (HostTestSupport::getBundle(), info, error)) << error;
    }

    const Vst3ModuleInfo::ClassInfo* findClass (const std::string& category) const
    {
        for (const auto& candidate : info.classes)
            if (candidate.category == category)
                return &candidate;

        return nullptr;
    }

    Vst3ModuleInfo info;
};

TEST_F (Vst3FactoryTest, ModuleExportsTheLinuxEntryPoints)
{
    for (const auto* symbol : { "GetPluginFactory", "ModuleEntry", "ModuleExit" })
        EXPECT_TRUE (info.exportedEntryPoints.contains (symbol)) << symbol;

    EXPECT_TRUE (Vst3ModuleInfo::findModuleBinary (HostTestSupport::getBundle()).getFullPathName().endsWith ("-linux/Ostrel2.so"));
}

TEST_F (Vst3FactoryTest, FactoryNamesTheVendorWithUnicodeFlag)
{
    EXPECT_EQ (info.factoryVendor, "brelvane");
    EXPECT_EQ (info.factoryFlags, 16); // PFactoryInfo::kUnicode only
    EXPECT_TRUE (info.hasFactory2);
    EXPECT_TRUE (info.hasFactory3);
}

TEST_F (Vst3FactoryTest, FactoryHoldsExactlyTheComponentAndTheController)
{
    struct Expected
    {
        const char* category;
        std::uint32_t firstWord, secondWord;
        const char* hex;
    };

    const Expected table[] = {
        { "Audio Module Class", 0xABCDEF01, 0x9182FAEB, "ABCDEF019182FAEB58717A6A5A515839" },
        { "Component Controller Class", 0xABCDEF01, 0x1234ABCD, "ABCDEF011234ABCD58717A6A5A515839" },
    };

    ASSERT_EQ (info.classes.size(), std::size (table));

    for (const auto& expected : table)
    {
        SCOPED_TRACE (expected.category);
        const auto* found = findClass (expected.category);
        ASSERT_NE (found, nullptr);

        EXPECT_EQ (found->classId, classIdBytes (expected.firstWord, expected.secondWord));
        EXPECT_EQ (Vst3ModuleInfo::toHex (found->classId), expected.hex);
        EXPECT_EQ (found->name, "Ostrel2");
        EXPECT_EQ (found->subCategories, "Fx|Restoration");
        EXPECT_EQ (found->vendor, "brelvane");
        EXPECT_EQ (found->version, JucePlugin_VersionString);
        EXPECT_EQ (found->sdkVersion, "VST 3.7.2");
        EXPECT_EQ (found->cardinality, 0x7FFFFFFF); // kManyInstances
        EXPECT_EQ (found->classFlags, 0u);          // not a synth: no simple-mode flag

        ASSERT_TRUE (found->hasUnicodeInfo);
        EXPECT_EQ (found->unicodeName, "Ostrel2");
        EXPECT_EQ (found->unicodeSubCategories, "Fx|Restoration");
        EXPECT_EQ (found->unicodeVendor, "brelvane");
        EXPECT_EQ (found->unicodeVersion, JucePlugin_VersionString);
        EXPECT_EQ (found->unicodeSdkVersion, "VST 3.7.2");
    }
}

TEST_F (Vst3FactoryTest, ModuleCanBeEnteredAndLeftRepeatedly)
{
    // Hosts rescan: a second load and unload in the same process must give the same answers.
    Vst3ModuleInfo again;
    juce::String error;
    ASSERT_TRUE (Vst3ModuleInfo::read (HostTestSupport::getBundle(), again, error)) << error;
    ASSERT_EQ (again.classes.size(), info.classes.size());

    for (size_t index = 0; index < info.classes.size(); ++index)
        EXPECT_EQ (again.classes[index].classId, info.classes[index].classId);
}

TEST (Vst3ModuleInfoTest, ReportsAMissingBundle)
{
    Vst3ModuleInfo info;
    juce::String error;
    EXPECT_FALSE (Vst3ModuleInfo::read (juce::File ("/nonexistent/Nothing.vst3"), info, error));
    EXPECT_TRUE (error.contains ("Nothing.vst3")) << error;
}
} // namespace
