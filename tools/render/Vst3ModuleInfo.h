#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

/** What a VST3 module's factory says about itself, read straight through IPluginFactory2/3 with
    no JUCE hosting layer in between (strings as the module wrote them, class ids as raw bytes).
    Message thread only; read() loads the module, copies the answers and unloads it again. */
class Vst3ModuleInfo
{
public:
    struct ClassInfo
    {
        std::array<std::uint8_t, 16> classId {};
        int cardinality = 0;
        std::string category, name, subCategories, vendor, version, sdkVersion;
        std::uint32_t classFlags = 0;
        juce::String unicodeName, unicodeSubCategories, unicodeVendor, unicodeVersion, unicodeSdkVersion;
        bool hasUnicodeInfo = false;
    };

    /** Loads the module inside a .vst3 bundle, calls its entry point and copies what its factory
        reports. Returns false with a readable reason when the bundle cannot be used. */
    static bool read (const juce::File& bundle, Vst3ModuleInfo& result, juce::String& error);

    /** The shared object of a Linux bundle: Contents/<arch>-linux/<bundle name>.so. */
    static juce::File findModuleBinary (const juce::File& bundle);

    /** Upper-case hex of the 16 class-id bytes in memory order. */
    static juce::String toHex (const std::array<std::uint8_t, 16>& classId);

    std::string factoryVendor, factoryUrl, factoryEmail;
    std::int32_t factoryFlags = 0;
    bool hasFactory2 = false, hasFactory3 = false;
    std::vector<ClassInfo> classes;
    juce::StringArray exportedEntryPoints; // which of the known VST3 entry symbols the module exports
};
