// ostrel2-render: renders an audio file through the Ostrel2 VST3 bundle, aligned with its input.
#include "HostEnvironment.h"
#include "OfflineRenderer.h"
#include "RenderOptions.h"

#include <iostream>

#ifndef OSTREL2_DEFAULT_BUNDLE
 // An empty default names no directory, so chooseBundle falls through to the home-folder
 // candidate.
 #define OSTREL2_DEFAULT_BUNDLE ""
#endif

int main (int argc, char* argv[])
{
    juce::StringArray arguments;

    // argv[0] is skipped, and each argument is read as UTF-8.
    for (int index = 1; index < argc; ++index)
        arguments.add (juce::CharPointer_UTF8 (argv[index]));

    RenderOptions options;
    juce::String error;

    if (! RenderOptions::parse (arguments, options, error))
    {
        std::cerr << "ostrel2-render: " << error << "\n"
                  << RenderOptions::usage() << std::endl;
        // Exit status 2 marks a bad command line, 1 a failed render and 0 success or help.
        return 2;
    }

    if (options.showHelp)
    {
        std::cout << RenderOptions::usage() << std::endl;
        return 0;
    }

    // Created only after parsing succeeds, before any plug-in loads; it outlives render(), which
    // has already destroyed its plug-in.
    HostEnvironment environment;

    const juce::Array<juce::File> candidates {
        juce::File (juce::String (OSTREL2_DEFAULT_BUNDLE)),
        juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3/Ostrel2.vst3")
    };

    const auto bundle = OfflineRenderer::chooseBundle (options.plugin, candidates);
    const auto result = OfflineRenderer::render (options, bundle);

    if (! result.succeeded)
    {
        std::cerr << "ostrel2-render: " << result.error << std::endl;
        return 1;
    }

    std::cout << "rendered " << result.numSamples << " samples x " << result.numChannels << " channel(s) at "
              << result.sampleRate << " Hz, latency " << result.latencySamples << " samples removed -> "
              << options.output.getFullPathName() << std::endl;
    return 0;
}
