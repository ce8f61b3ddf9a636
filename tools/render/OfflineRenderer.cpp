/*
 * Renders one audio file offline through a hosted plug-in and writes a 32-bit float WAV whose
 * samples line up with the input. render() checks the input, the output folder and the bundle
 * before loading anything, then loads the plug-in at the file's rate, matches its channel count,
 * applies the optional parameters and prepares it. Blocks are read, processed and written in
 * order, running latency extra samples past the end of the input and dropping the first latency
 * output samples. The audio goes to a temporary sibling that replaces the target only after the
 * writer and the plug-in are destroyed.
 */
#include "OfflineRenderer.h"

#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
OfflineRenderer::Result failure (const juce::String& message)
{
    OfflineRenderer::Result result;
    result.error = message;
    return result;
}

// An absent value keeps the plug-in's default; a given value is passed as text so the plug-in
// converts it in its own units.
bool applyParameter (HostedPlugin& plugin, const juce::String& name, std::optional<float> value, juce::String& error)
{
    if (! value.has_value())
        return true;

    if (! plugin.setParameterText (name, juce::String (*value)))
    {
        error = "the plug-in has no parameter named " + name;
        return false;
    }

    return true;
}
} // namespace

// An empty requested file means --plugin was not given. Candidates are tried in order and only
// existing directories count, so an empty default path is skipped.
juce::File OfflineRenderer::chooseBundle (const juce::File& requested, const juce::Array<juce::File>& candidates)
{
    if (requested != juce::File())
        return requested;

    for (const auto& candidate : candidates)
        if (candidate.isDirectory())
            return candidate;

    return {};
}

OfflineRenderer::Result OfflineRenderer::render (const RenderOptions& options, const juce::File& bundle)
{
    const auto& input = options.input;
    const auto& output = options.output;

    if (! input.existsAsFile())
        return failure ("cannot read " + input.getFullPathName() + ": no such file");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (input));

    if (reader == nullptr)
        return failure ("cannot read " + input.getFullPathName() + ": not a readable WAV, AIFF, FLAC or Ogg file");

    const auto numChannels = (int) reader->numChannels;
    const auto sampleRate = reader->sampleRate;
    const auto numSamples = reader->lengthInSamples;

    if (numChannels < 1 || numChannels > 2)
        return failure (input.getFullPathName() + " has " + juce::String (numChannels)
                        + " channels; only mono and stereo files can be rendered");

    // Written as a negated comparison so that a NaN rate fails as well.
    if (! (sampleRate > 0.0))
        return failure (input.getFullPathName() + " has no valid sample rate");

    if (! output.getParentDirectory().isDirectory())
        return failure ("cannot write " + output.getFullPathName() + ": its folder does not exist");

    if (output.isDirectory())
        return failure ("cannot write " + output.getFullPathName() + ": it is a folder");

    if (bundle == juce::File())
        return failure ("no Ostrel2.vst3 bundle found (neither the built one nor ~/.vst3/Ostrel2.vst3); give one with --plugin");

    juce::String error;
    auto plugin = HostedPlugin::load (bundle, sampleRate, options.blockSize, error);

    if (plugin == nullptr)
        return failure (error);

    if (! plugin->setChannelCount (numChannels))
        return failure ("the plug-in refuses " + juce::String (numChannels) + " channel(s)");

    if (! applyParameter (*plugin, "Sensitivity", options.sensitivity, error)
        || ! applyParameter (*plugin, "Reduction", options.reductionDb, error))
        return failure (error);

    plugin->prepare (sampleRate, options.blockSize);
    // Read only after prepare(), which refreshes the latency from the processor.
    const auto latency = plugin->getLatencySamples();

    // Nothing may appear under the target's name until the whole file is written, so a failed or
    // interrupted render never looks like a finished one.
    juce::TemporaryFile temporary (output);
    std::unique_ptr<juce::OutputStream> stream (temporary.getFile().createOutputStream());

    if (stream == nullptr)
        return failure ("cannot write " + temporary.getFile().getFullPathName());

    juce::WavAudioFormat wav;
    // On failure the writer does not take the stream, so the unique_ptr still owns it and frees it
    // on return.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, (unsigned int) numChannels, 32, {}, 0));

    if (writer == nullptr)
        return failure ("cannot create a 32-bit float WAV writer for " + output.getFullPathName());

    stream.release(); // the writer owns it now

    juce::AudioBuffer<float> block (numChannels, options.blockSize);
    // For example, 1000 input samples and a latency of 64 give 1064 processed samples; dropping
    // the first 64 leaves 1000, as long as the input.
    const auto total = numSamples + latency; // the tail pushes the last input samples out

    for (juce::int64 position = 0; position < total;)
    {
        const auto count = (int) juce::jmin ((juce::int64) options.blockSize, total - position);
        // How many of this block's samples still come from the file. With 1000 samples and blocks
        // of 512, the block at 512 reads 488, and the final 40-sample block at 1024 reads none and
        // stays silent.
        const auto fromFile = (int) juce::jlimit ((juce::int64) 0, (juce::int64) count, numSamples - position);

        // avoidReallocating keeps the memory when the last block is shorter; clear() zeroes
        // whatever the file does not fill.
        block.setSize (numChannels, count, false, false, true);
        block.clear();

        // For a mono file, only the reader's left channel is requested.
        if (fromFile > 0 && ! reader->read (&block, 0, fromFile, position, true, numChannels > 1))
            return failure ("reading " + input.getFullPathName() + " failed");

        plugin->process (block, options.bypass);

        // Output sample k of this block answers input sample position + k - latency.
        const auto firstKept = juce::jlimit ((juce::int64) 0, (juce::int64) count, (juce::int64) latency - position);
        // With latency 64, the first 512-sample block keeps samples 64 to 511 (448 of them), and
        // every later block keeps all of its samples.
        const auto keptCount = (int) (count - firstKept);

        if (keptCount > 0 && ! writer->writeFromAudioSampleBuffer (block, (int) firstKept, keptCount))
            return failure ("writing " + temporary.getFile().getFullPathName() + " failed");

        position += count;
    }

    if (! writer->flush())
        return failure ("writing " + temporary.getFile().getFullPathName() + " failed");

    // The writer is destroyed before the move so the WAV header is finished and the file closed;
    // the plug-in is freed before the file takes its final name.
    writer.reset();
    plugin.reset();

    // On any earlier return, the TemporaryFile's destructor deletes the partial file, so the
    // target is never touched.
    if (! temporary.overwriteTargetFileWithTemporary())
        return failure ("cannot move the rendered file to " + output.getFullPathName());

    Result result;
    result.succeeded = true;
    result.latencySamples = latency;
    result.numSamples = numSamples;
    result.numChannels = numChannels;
    result.sampleRate = sampleRate;
    return result;
}
