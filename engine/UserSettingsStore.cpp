#include "engine/UserSettingsStore.h"

#include "engine/XmlTextGuard.h"

namespace
{
bool isRefused (const juce::File& file)
{
    juce::MemoryBlock text;

    return file.existsAsFile() && file.loadFileAsData (text)
           && ! isSafeXmlText (static_cast<const char*> (text.getData()), (int) text.getSize());
}
} // namespace

void UserSettingsStore::setStorageParameters (const juce::PropertiesFile::Options& options)
{
    properties.setStorageParameters (options);
}

juce::PropertiesFile* UserSettingsStore::getUserSettings()
{
    if (! opened)
    {
        opened = true;
        open();
    }

    return unsavedSettings != nullptr ? unsavedSettings.get() : properties.getUserSettings();
}

void UserSettingsStore::open()
{
    const auto options = properties.getStorageParameters();
    const auto file = options.getDefaultFile();

    if (! isRefused (file))
        return;

    // JUCE reads the file whenever it opens the settings, with no way to skip that, and its parser
    // may read past the end of this one or never finish. So the file steps aside while the settings
    // open empty and comes back untouched; the next save replaces it like any other settings file.
    const auto aside = file.getNonexistentSibling();

    if (! file.moveFileTo (aside))
    {
        unsavedSettings = std::make_unique<juce::PropertiesFile> (juce::File(), options);
        return;
    }

    properties.getUserSettings();
    aside.moveFileTo (file);
}
