/*
 * Shared helpers for the host tests: they locate the built bundle, load it at a chosen channel
 * count, push a buffer through a hosted instance block by block, and measure how far the output
 * strays from the input delayed by the latency. makeNoise gives seeded test signals, and writeWav
 * and readAudio move audio to and from files. loadPlugin reports failures with EXPECT, not ASSERT,
 * so every caller must still check for null before use.
 */
#include "HostTestSupport.h"

#include <gtest/gtest.h>

namespace HostTestSupport
{
juce::File getBundle()
{
    // OSTREL2_VST3_BUNDLE must expand to the bundle's path when this file is compiled.
    return juce::File (OSTREL2_VST3_BUNDLE);
}

std::unique_ptr<HostedPlugin> loadPlugin (double sampleRate, int blockSize, int numChannels)
{
    juce::String error;
    auto plugin = HostedPlugin::load (getBundle(), sampleRate, blockSize, error);
    // ASSERT cannot be used in a function that returns a value, so a load failure marks the test
    // failed and null goes back to the caller.
    EXPECT_NE (plugin, nullptr) << error;

    if (plugin != nullptr)
    {
        // A refused channel count fails the test, but the instance is still returned at whatever
        // layout it has.
        EXPECT_TRUE (plugin->setChannelCount (numChannels));
    }

    return plugin;
}

juce::AudioBuffer<float> processInBlocks (HostedPlugin& plugin, const juce::AudioBuffer<float>& input, int blockSize,
                                          const std::function<bool (int)>& isBypassed)
{
    const auto numChannels = input.getNumChannels();
    juce::AudioBuffer<float> output (numChannels, input.getNumSamples());
    // Allocated once at full size. The setSize call below, with avoidReallocating true, only
    // shortens it for the last block: 1000 samples in blocks of 512 are processed as 512 and then
    // 488.
    juce::AudioBuffer<float> block (numChannels, blockSize);

    // blockSize must be above zero or start never advances; an empty input gives an empty output
    // without calling process.
    for (int start = 0; start < input.getNumSamples(); start += blockSize)
    {
        const auto count = juce::jmin (blockSize, input.getNumSamples() - start);
        block.setSize (numChannels, count, false, false, true);

        for (int channel = 0; channel < numChannels; ++channel)
            block.copyFrom (channel, 0, input, channel, start, count);

        // An empty std::function compares equal to nullptr, so by default no block is bypassed;
        // otherwise the block's first sample index decides.
        plugin.process (block, isBypassed != nullptr && isBypassed (start));

        for (int channel = 0; channel < numChannels; ++channel)
            output.copyFrom (channel, start, block, channel, 0, count);
    }

    return output;
}

float maxDelayedDifference (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int delay)
{
    float largest = 0.0f;

    for (int channel = 0; channel < output.getNumChannels(); ++channel)
        for (int index = 0; index < output.getNumSamples(); ++index)
        {
            // With delay 5120, output sample 100 is expected to be 0 and sample 6000 to equal
            // input sample 880. The input needs at least as many channels as the output.
            const auto source = index - delay;
            const auto expected = source >= 0 && source < input.getNumSamples() ? input.getSample (channel, source) : 0.0f;
            largest = juce::jmax (largest, std::abs (output.getSample (channel, index) - expected));
        }

    return largest;
}

juce::AudioBuffer<float> makeNoise (int numChannels, int numSamples, float peak, int seed)
{
    juce::Random random (seed);
    juce::AudioBuffer<float> noise (numChannels, numSamples);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int index = 0; index < numSamples; ++index)
            noise.setSample (channel, index, peak * (2.0f * random.nextFloat() - 1.0f));

    return noise;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, int bitsPerSample)
{
    // JUCE's file output stream writes after any existing contents, so the old file is removed
    // first.
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream());

    if (stream == nullptr)
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), bitsPerSample, {}, 0));

    if (writer == nullptr)
        return false;

    // On success the writer owns the stream and deletes it, so ownership is given up only once the
    // writer exists; on failure the unique_ptr still deletes the stream.
    stream.release();
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

juce::AudioBuffer<float> readAudio (const juce::File& file, double* sampleRate, int* bitsPerSample, bool* isFloat)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // A missing file or an unrecognised format leaves reader null and gives the empty buffer.
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

    if (reader == nullptr)
        return {};

    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    // Reads the whole file from its first sample into a buffer sized to it; the length is narrowed
    // to int.
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);

    // Each out-parameter is optional and filled only when given.
    if (sampleRate != nullptr)
        *sampleRate = reader->sampleRate;

    if (bitsPerSample != nullptr)
        *bitsPerSample = (int) reader->bitsPerSample;

    if (isFloat != nullptr)
        *isFloat = reader->usesFloatingPointData;

    return audio;
}
} // namespace HostTestSupport
