#pragma once

#include <juce_data_structures/juce_data_structures.h>

/** The per-user settings of one processor: JUCE's application properties, opened on first use. A
    settings file that the XML guard refuses is not read (the defaults apply) and stays on disk as it
    is until the next save replaces it. Message thread only; not real-time. */
class UserSettingsStore
{
public:
    UserSettingsStore() = default;

    /** Stores the options; nothing is opened or read yet. */
    void setStorageParameters (const juce::PropertiesFile::Options& options);

    /** The per-user settings, opened on the first call (which reads the file unless it is refused). */
    juce::PropertiesFile* getUserSettings();

private:
    /** Settings held in memory over a refused file, which each change replaces with a fresh one. */
    class ReplacingSettings : public juce::PropertiesFile
    {
    public:
        ReplacingSettings (const juce::File& fileToReplace, const juce::PropertiesFile::Options& options);

    protected:
        void propertyChanged() override;

    private:
        juce::File target;
    };

    void open();

    juce::ApplicationProperties properties;

    // Only when the settings file is refused: the values live here, never read from that file.
    std::unique_ptr<juce::PropertiesFile> replacingSettings;
    bool opened = false;

    JUCE_DECLARE_NON_COPYABLE (UserSettingsStore)
};
