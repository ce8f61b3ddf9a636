/*
 * Checks where and when the processor's user settings reach disk. Each test points XDG_CONFIG_HOME
 * at a fresh temporary folder, so the file is expected at Brelvane/Ostrel2/Ostrel2.settings
 * beneath it. A change is expected on disk after between two and three and a half seconds of
 * message loop, or when the processor is destroyed, and the next processor reads it back. A file
 * that fails to parse, or that the XML guard refuses, leaves the defaults in place, and a refused
 * file stays untouched until a save overwrites it.
 */
#include "engine/QuenvarAudioProcessor.h"

#include <gtest/gtest.h>

namespace
{
// Every test gets its own configuration folder so that none sees another's settings file.
class UserSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Kept so TearDown can put the variable back; if it was empty, TearDown removes the
        // variable instead of setting it.
        previous = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
        folder = juce::File::createTempFile ("ostrel2-config");
        // Turns the unused temporary path into the folder; the assertion stops SetUp if that
        // fails.
        ASSERT_TRUE (folder.createDirectory());
        ::setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override
    {
        if (previous.isEmpty())
            ::unsetenv ("XDG_CONFIG_HOME");
        else
            ::setenv ("XDG_CONFIG_HOME", previous.toRawUTF8(), 1);

        // Removes everything the test wrote, including the Brelvane subfolders, so the next test
        // starts with no settings file.
        folder.deleteRecursively();
    }

    juce::File settingsFile() const
    {
        return folder.getChildFile ("Brelvane").getChildFile ("Ostrel2").getChildFile ("Ostrel2.settings");
    }

    juce::String previous;
    juce::File folder;
};
} // namespace

TEST_F (UserSettings, FileLivesUnderTheUsersConfigurationFolder)
{
    QuenvarAudioProcessor processor;
    auto* settings = processor.uiContext.appProperties.getUserSettings();
    ASSERT_NE (settings, nullptr);
    EXPECT_EQ (settings->getFile(), settingsFile());
    EXPECT_FALSE (settingsFile().exists()); // nothing is written until something changes
    EXPECT_EQ (settings->getIntValue ("ui_scaling", 2), 2);
}

TEST_F (UserSettings, WrittenThreeSecondsAfterAChange)
{
    QuenvarAudioProcessor processor;
    auto* settings = processor.uiContext.appProperties.getUserSettings();
    settings->setValue ("ui_scaling", 3);

    // Two seconds after setValue nothing may be on disk yet; 1.5 s more (3.5 s in all) must have
    // produced the file.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (2000);
    EXPECT_FALSE (settingsFile().exists());

    juce::MessageManager::getInstance()->runDispatchLoopUntil (1500);
    ASSERT_TRUE (settingsFile().existsAsFile());

    const auto xml = juce::parseXML (settingsFile());
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("PROPERTIES"));
    auto* value = xml->getChildByAttribute ("name", "ui_scaling");
    ASSERT_NE (value, nullptr);
    EXPECT_EQ (value->getStringAttribute ("val"), "3");
}

TEST_F (UserSettings, PendingChangeIsWrittenAtTeardownAndReadByTheNextProcessor)
{
    {
        QuenvarAudioProcessor processor;
        // The processor is destroyed at the next brace, before the delayed write could fire, so
        // the file can only come from the save at teardown.
        processor.uiContext.appProperties.getUserSettings()->setValue ("ui_scaling", 1);
    }

    ASSERT_TRUE (settingsFile().existsAsFile());

    QuenvarAudioProcessor next;
    auto* settings = next.uiContext.appProperties.getUserSettings();
    EXPECT_EQ (settings->getIntValue ("ui_scaling", 2), 1);
    EXPECT_EQ (settings->getIntValue ("UI_SCALING", 2), 2); // keys are case-sensitive
}

TEST_F (UserSettings, UnreadableFileIsIgnored)
{
    // Plain text, an unterminated element and a few control bytes must each fail to load and leave
    // the default of 2.
    const char* contents[] = { "this is not xml at all", "<PROPERTIES><VALUE name=\"ui_scaling\"", "\x01\x02\x03" };

    for (const auto* text : contents)
    {
        // Runs on every pass, and must also succeed when an earlier pass already made the folder.
        ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (settingsFile().replaceWithText (text));

        QuenvarAudioProcessor processor;
        auto* settings = processor.uiContext.appProperties.getUserSettings();
        ASSERT_NE (settings, nullptr);
        EXPECT_EQ (settings->getIntValue ("ui_scaling", 2), 2) << text;
    }
}

TEST_F (UserSettings, RefusedFileStaysOnDiskUntilTheNextSaveReplacesIt)
{
    // JUCE never writes a document type declaration, and the XML guard refuses one.
    const juce::String refused = "<?xml version=\"1.0\"?><!DOCTYPE PROPERTIES []>"
                                 "<PROPERTIES><VALUE name=\"ui_scaling\" val=\"3\"/></PROPERTIES>";
    ASSERT_TRUE (settingsFile().getParentDirectory().createDirectory());
    ASSERT_TRUE (settingsFile().replaceWithText (refused));

    {
        // Creating and destroying a processor with no change must neither rewrite nor delete the
        // refused file.
        QuenvarAudioProcessor processor;
    }

    EXPECT_EQ (settingsFile().loadFileAsString(), refused);

    {
        QuenvarAudioProcessor processor;
        auto* settings = processor.uiContext.appProperties.getUserSettings();
        ASSERT_NE (settings, nullptr);
        EXPECT_EQ (settings->getIntValue ("ui_scaling", 2), 2); // the defaults, not the file's 3
        EXPECT_EQ (settingsFile().loadFileAsString(), refused);

        settings->setValue ("ui_scaling", 1);
    }

    // The save at teardown wrote an ordinary settings file in its place, and nothing beside it.
    const auto xml = juce::parseXML (settingsFile());
    ASSERT_NE (xml, nullptr);
    auto* value = xml->getChildByAttribute ("name", "ui_scaling");
    ASSERT_NE (value, nullptr);
    EXPECT_EQ (value->getStringAttribute ("val"), "1");
    // A count of one means the save left no backup or temporary file beside the settings file.
    EXPECT_EQ (settingsFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
}
