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

UserSettingsStore::ReplacingSettings::ReplacingSettings (const juce::File& fileToReplace, const juce::PropertiesFile::Options& settingsOptions)
    : juce::PropertiesFile (juce::File(), settingsOptions), target (fileToReplace)
{
}

void UserSettingsStore::ReplacingSettings::propertyChanged()
{
    juce::PropertiesFile::propertyChanged();

    // The same document JUCE writes, so the next processor opens it as an ordinary settings file.
    if (auto xml = createXml ("PROPERTIES"))
        target.replaceWithText (xml->toString());
}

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

    return replacingSettings != nullptr ? replacingSettings.get() : properties.getUserSettings();
}

void UserSettingsStore::open()
{
    const auto options = properties.getStorageParameters();
    const auto file = options.getDefaultFile();

    // JUCE reads the file whenever it opens the settings, with no way to skip that, and its parser
    // may read past the end of this one or never finish. So the settings start empty in memory, the
    // file is left exactly as it is, and the first change writes a fresh file in its place.
    if (isRefused (file))
        replacingSettings = std::make_unique<ReplacingSettings> (file, options);
}
