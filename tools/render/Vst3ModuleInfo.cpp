/*
 * Reads a VST3 bundle's factory and class descriptions by loading its Linux module directly with
 * dlopen, without JUCE's hosting. read() finds the module binary, records which known entry
 * symbols it exports, calls ModuleEntry and GetPluginFactory, then copies the factory info and,
 * for each class, the basic, extended and Unicode records that the factory supports. LoadedModule
 * ties ModuleExit and dlclose to its scope, so each return after loading unwinds in that order.
 * Fixed-size text fields are converted with a bounded length.
 */
#include "Vst3ModuleInfo.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <dlfcn.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>

namespace
{
using ModuleEntryFunction = bool (*) (void*);
using ModuleExitFunction = bool (*)();
using GetFactoryFunction = Steinberg::IPluginFactory* (*) ();

template <size_t size>
std::string fromChar8 (const Steinberg::char8 (&text)[size])
{
    // strnlen caps the length at the array size, so a full 64-byte field with no terminator gives
    // 64 characters and nothing beyond the array.
    return std::string (text, strnlen (text, size));
}

template <size_t size>
juce::String fromChar16 (const Steinberg::char16 (&text)[size])
{
    size_t length = 0;

    // The same bound for UTF-16 fields: the length stops at the first zero or at the end of the
    // array.
    while (length < size && text[length] != 0)
        ++length;

    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)),
                         length);
}

// Holds dlopen's handle and the entry/exit pairing so every early return unloads cleanly.
struct LoadedModule
{
    explicit LoadedModule (const juce::File& binary)
        : handle (dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL))
    {
    }

    ~LoadedModule()
    {
        // ModuleExit runs only after a successful ModuleEntry, and before dlclose unloads the code
        // it lives in.
        if (entered)
            if (auto exitFunction = reinterpret_cast<ModuleExitFunction> (dlsym (handle, "ModuleExit")))
                exitFunction();

        if (handle != nullptr)
            dlclose (handle);
    }

    void* handle = nullptr;
    bool entered = false;
};

template <typename Interface>
Interface* queryFactory (Steinberg::IPluginFactory& factory)
{
    void* result = nullptr;

    // A successful query adds a reference, which the caller must release.
    if (factory.queryInterface (Interface::iid, &result) == Steinberg::kResultOk)
        return static_cast<Interface*> (result);

    return nullptr;
}
} // namespace

juce::File Vst3ModuleInfo::findModuleBinary (const juce::File& bundle)
{
    // A bundle named Foo.vst3 is searched for Contents/<arch>-linux/Foo.so.
    const auto name = bundle.getFileNameWithoutExtension() + ".so";
    const auto contents = bundle.getChildFile ("Contents");

    utsname machine {};

    // The running machine's own folder, such as x86_64-linux, is tried first; failing that, the
    // first *-linux folder found that holds the binary wins.
    if (uname (&machine) == 0)
    {
        const auto preferred = contents.getChildFile (juce::String (machine.machine) + "-linux").getChildFile (name);

        if (preferred.existsAsFile())
            return preferred;
    }

    for (const auto& folder : contents.findChildFiles (juce::File::findDirectories, false, "*-linux"))
        if (folder.getChildFile (name).existsAsFile())
            return folder.getChildFile (name);

    return {};
}

juce::String Vst3ModuleInfo::toHex (const std::array<std::uint8_t, 16>& classId)
{
    // Sixteen bytes become 32 uppercase hex digits with no separators.
    return juce::String::toHexString (classId.data(), (int) classId.size(), 0).toUpperCase();
}

bool Vst3ModuleInfo::read (const juce::File& bundle, Vst3ModuleInfo& result, juce::String& error)
{
    result = {};

    if (! bundle.isDirectory())
    {
        error = "no VST3 bundle at " + bundle.getFullPathName();
        return false;
    }

    const auto binary = findModuleBinary (bundle);

    if (binary == juce::File())
    {
        error = "the bundle " + bundle.getFullPathName() + " holds no Linux module";
        return false;
    }

    LoadedModule module (binary);

    if (module.handle == nullptr)
    {
        error = "cannot load " + binary.getFullPathName() + ": " + juce::String (dlerror());
        return false;
    }

    // Only recorded for the report; being listed does not mean a symbol is called.
    for (const auto* symbol : { "GetPluginFactory", "ModuleEntry", "ModuleExit", "bundleEntry", "bundleExit", "InitDll", "ExitDll" })
        if (dlsym (module.handle, symbol) != nullptr)
            result.exportedEntryPoints.add (symbol);

    auto entry = reinterpret_cast<ModuleEntryFunction> (dlsym (module.handle, "ModuleEntry"));
    auto getFactory = reinterpret_cast<GetFactoryFunction> (dlsym (module.handle, "GetPluginFactory"));

    if (entry == nullptr || getFactory == nullptr)
    {
        error = "the module does not export ModuleEntry and GetPluginFactory";
        return false;
    }

    // ModuleEntry receives the dlopen handle; if it fails, entered stays false, so ModuleExit is
    // never called.
    if (! entry (module.handle))
    {
        error = "the module's ModuleEntry failed";
        return false;
    }

    module.entered = true;

    auto* factory = getFactory();

    if (factory == nullptr)
    {
        error = "GetPluginFactory returned no factory";
        return false;
    }

    Steinberg::PFactoryInfo factoryInfo;

    // Factory info is optional: if the call fails, these fields keep their defaults.
    if (factory->getFactoryInfo (&factoryInfo) == Steinberg::kResultOk)
    {
        result.factoryVendor = fromChar8 (factoryInfo.vendor);
        result.factoryUrl = fromChar8 (factoryInfo.url);
        result.factoryEmail = fromChar8 (factoryInfo.email);
        result.factoryFlags = factoryInfo.flags;
    }

    auto* factory2 = queryFactory<Steinberg::IPluginFactory2> (*factory);
    auto* factory3 = queryFactory<Steinberg::IPluginFactory3> (*factory);
    result.hasFactory2 = factory2 != nullptr;
    result.hasFactory3 = factory3 != nullptr;

    // A class whose getClassInfo fails is still added with default fields, so each index in
    // classes matches the factory's class index.
    for (Steinberg::int32 index = 0; index < factory->countClasses(); ++index)
    {
        ClassInfo info;
        Steinberg::PClassInfo basic;

        if (factory->getClassInfo (index, &basic) == Steinberg::kResultOk)
        {
            // Copies exactly the 16 class-ID bytes.
            std::memcpy (info.classId.data(), basic.cid, info.classId.size());
            info.cardinality = basic.cardinality;
            info.category = fromChar8 (basic.category);
            info.name = fromChar8 (basic.name);
        }

        Steinberg::PClassInfo2 extended;

        if (factory2 != nullptr && factory2->getClassInfo2 (index, &extended) == Steinberg::kResultOk)
        {
            info.classFlags = extended.classFlags;
            info.subCategories = fromChar8 (extended.subCategories);
            info.vendor = fromChar8 (extended.vendor);
            info.version = fromChar8 (extended.version);
            info.sdkVersion = fromChar8 (extended.sdkVersion);
        }

        Steinberg::PClassInfoW wide;

        if (factory3 != nullptr && factory3->getClassInfoUnicode (index, &wide) == Steinberg::kResultOk)
        {
            info.hasUnicodeInfo = true;
            info.unicodeName = fromChar16 (wide.name);
            info.unicodeSubCategories = fromChar8 (wide.subCategories);
            info.unicodeVendor = fromChar16 (wide.vendor);
            info.unicodeVersion = fromChar16 (wide.version);
            info.unicodeSdkVersion = fromChar16 (wide.sdkVersion);
        }

        result.classes.push_back (std::move (info));
    }

    // Interfaces are released in reverse order and the factory last, all before LoadedModule's
    // destructor calls ModuleExit and unloads the module.
    if (factory3 != nullptr)
        factory3->release();

    if (factory2 != nullptr)
        factory2->release();

    factory->release();
    return true;
}
