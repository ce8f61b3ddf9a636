// Shared helpers for the editor tests: a prepared processor with its editor, settings-file paths and
// message-loop pumping. GUI tests: run under a display (xvfb-run in CI).
#pragma once

#include "DisplayTestSupport.h"
#include "editor/QuenvarAudioProcessorEditor.h"
#include "engine/PluginParameters.h"
#include "engine/QuenvarAudioProcessor.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

namespace editortest
{
/** A plug-in leaves X error handling to its host; the test binary is the host here. Without a
    handler, Xlib's default one ends the process on the first harmless error of a server that runs
    no window manager (xvfb-run), e.g. a property whose atom only a window manager creates. */
inline void ignoreXErrors()
{
    static const bool installed = [] {
        using Handler = int (*) (void*, void*);
        using SetHandler = Handler (*) (Handler);

        if (auto* x11 = dlopen ("libX11.so.6", RTLD_LAZY))
            if (auto* setHandler = reinterpret_cast<SetHandler> (dlsym (x11, "XSetErrorHandler")))
                setHandler ([] (void*, void*) { return 0; });

        return true;
    }();
    juce::ignoreUnused (installed);
}

/** Runs the message loop for the given time so asynchronous notifications arrive. */
inline void pumpMessages (int milliseconds = 50)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

/** Runs the message loop until `done()` holds or `timeoutMilliseconds` have passed, and returns
    whether it holds: for asynchronous updates that a loaded machine may deliver late. */
template <typename Condition>
bool pumpMessagesUntil (Condition done, int timeoutMilliseconds = 5000)
{
    const auto start = juce::Time::getMillisecondCounter();

    while (! done())
    {
        if ((int) (juce::Time::getMillisecondCounter() - start) >= timeoutMilliseconds)
            return false;

        pumpMessages (10);
    }

    return true;
}

/** The user settings file the processor's options point at (under XDG_CONFIG_HOME in CTest). */
inline juce::File settingsFile()
{
    return QuenvarAudioProcessor::createSettingsOptions().getDefaultFile();
}

inline juce::RangedAudioParameter& parameter (QuenvarAudioProcessor& processor, const juce::String& id)
{
    auto* p = processor.parameters.getParameter (id);
    EXPECT_NE (p, nullptr) << id;
    return *p;
}

/** A processor prepared at 48 kHz whose editor is created as a host would create it. */
struct EditorHarness
{
    explicit EditorHarness (double sampleRate = 48000.0)
    {
        processor = std::make_unique<QuenvarAudioProcessor>();
        processor->prepareToPlay (sampleRate, 512);
        openEditor();
    }

    ~EditorHarness()
    {
        closeEditor();
        processor.reset();
        juce::Desktop::getInstance().setGlobalScaleFactor (1.0f);
    }

    void openEditor()
    {
        auto* created = processor->createEditorIfNeeded();
        editor = dynamic_cast<QuenvarAudioProcessorEditor*> (created);
        ASSERT_NE (editor, nullptr);
    }

    void closeEditor()
    {
        delete editor;
        editor = nullptr;
    }

    std::unique_ptr<QuenvarAudioProcessor> processor;
    QuenvarAudioProcessorEditor* editor = nullptr;
};

/** Points the user settings of processors built in this scope at a folder of the test's own, so
    tests that run in parallel (separate processes under CTest) never share a settings file. */
class ScopedSettingsFolder
{
public:
    explicit ScopedSettingsFolder (const juce::String& name)
        : previous (juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {}))
    {
        folder = juce::File (juce::String (OSTREL2_BINARY_DIR)).getChildFile ("test-config-editor").getChildFile (name);
        folder.deleteRecursively();
        folder.createDirectory();
        setenv ("XDG_CONFIG_HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedSettingsFolder()
    {
        if (previous.isEmpty())
            unsetenv ("XDG_CONFIG_HOME");
        else
            setenv ("XDG_CONFIG_HOME", previous.toRawUTF8(), 1);
    }

    juce::File folder;

private:
    juce::String previous;
};
} // namespace editortest
