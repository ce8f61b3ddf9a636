// Audio through the hosted plug-in: with a flat mask (no reduction allowed) and under the host's
// bypass, the output is the input delayed by exactly the reported latency, whatever the rate,
// channel count, block size or bypass changes; with its default settings it changes reverberant audio.
#include "HostTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using namespace HostTestSupport;

constexpr float tolerance = 1.0e-4f;

struct ProcessingCase
{
    double sampleRate;
    int numChannels;
    int blockSize;
    int latency;
};

void PrintTo (const ProcessingCase& testCase, std::ostream* stream)
{
    *stream << testCase.sampleRate << " Hz, " << testCase.numChannels << " ch, block " << testCase.blockSize;
}

class FlatMaskTest : public ::testing::TestWithParam<ProcessingCase>
{
};

TEST_P (FlatMaskTest, ImpulsesComeOutDelayedByTheLatency)
{
    const auto [sampleRate, numChannels, blockSize, expectedLatency] = GetParam();
    auto plugin = loadPlugin (sampleRate, blockSize, numChannels);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->setParameterText ("Reduction", "0"));
    plugin->prepare (sampleRate, blockSize);
    const auto latency = plugin->getLatencySamples();
    ASSERT_EQ (latency, expectedLatency);

    // Impulses away from any hop boundary, different on each channel so swaps show.
    const int positions[][3] = { { 1000, 7777, 20001 }, { 3001, 9999, 15003 } };
    juce::AudioBuffer<float> input (numChannels, 20001 + latency + 2048);
    input.clear();

    for (int channel = 0; channel < numChannels; ++channel)
        for (int index = 0; index < 3; ++index)
            input.setSample (channel, positions[channel][index], 0.25f * (float) (index + 1) * (channel == 0 ? 1.0f : -1.0f));

    const auto output = processInBlocks (*plugin, input, blockSize);

    EXPECT_LT (maxDelayedDifference (input, output, latency), tolerance);

    for (int channel = 0; channel < numChannels; ++channel)
        for (int index = 0; index < 3; ++index)
            EXPECT_NEAR (output.getSample (channel, positions[channel][index] + latency), input.getSample (channel, positions[channel][index]), tolerance);
}

TEST_P (FlatMaskTest, NoiseComesOutDelayedByTheLatency)
{
    // Noise keeps the silence gate open, so the network and the mask shaping run on every frame.
    const auto [sampleRate, numChannels, blockSize, expectedLatency] = GetParam();
    auto plugin = loadPlugin (sampleRate, blockSize, numChannels);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->setParameterText ("Reduction", "0"));
    ASSERT_TRUE (plugin->setParameterText ("Sensitivity", "100"));
    plugin->prepare (sampleRate, blockSize);
    const auto latency = plugin->getLatencySamples();
    ASSERT_EQ (latency, expectedLatency);

    const auto noise = makeNoise (numChannels, 3 * latency, 0.5f, 7);
    juce::AudioBuffer<float> input (numChannels, noise.getNumSamples() + latency);
    input.clear();

    for (int channel = 0; channel < numChannels; ++channel)
        input.copyFrom (channel, 0, noise, channel, 0, noise.getNumSamples());

    const auto output = processInBlocks (*plugin, input, blockSize);
    EXPECT_LT (maxDelayedDifference (input, output, latency), tolerance);
}

INSTANTIATE_TEST_SUITE_P (RatesChannelsBlocks, FlatMaskTest,
                          ::testing::Values (ProcessingCase { 44100.0, 1, 512, 5120 },
                                             ProcessingCase { 48000.0, 2, 333, 5120 },
                                             ProcessingCase { 32000.0, 1, 64, 2560 },
                                             ProcessingCase { 96000.0, 2, 1024, 10240 },
                                             ProcessingCase { 48000.0, 1, 4096, 5120 }),
                          [] (const auto& info) {
                              return juce::String ((int) info.param.sampleRate).toStdString() + "Hz_"
                                     + std::to_string (info.param.numChannels) + "ch_block"
                                     + std::to_string (info.param.blockSize);
                          });

TEST (PluginProcessingTest, HostBypassDelaysByTheSameLatency)
{
    // Default settings (40 dB allowed) would change noise; bypassed, nothing may change but the delay.
    auto plugin = loadPlugin (48000.0, 480, 2);
    ASSERT_NE (plugin, nullptr);
    plugin->prepare (48000.0, 480);
    const auto latency = plugin->getLatencySamples();
    ASSERT_EQ (latency, 5120);

    const auto input = makeNoise (2, 4 * latency, 0.5f, 11);
    const auto output = processInBlocks (*plugin, input, 480, [] (int) { return true; });

    EXPECT_LT (maxDelayedDifference (input, output, latency), tolerance);
    EXPECT_EQ (plugin->getLatencySamples(), latency);
}

TEST (PluginProcessingTest, SwitchingBypassKeepsTheOutputAligned)
{
    // With a flat mask, bypassed and processed blocks must join seamlessly: same delay on both sides.
    auto plugin = loadPlugin (44100.0, 256, 1);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->setParameterText ("Reduction", "0"));
    plugin->prepare (44100.0, 256);
    const auto latency = plugin->getLatencySamples();

    const auto input = makeNoise (1, 6 * latency, 0.5f, 3);
    const auto output = processInBlocks (*plugin, input, 256, [] (int start) { return (start / 4096) % 2 == 1; });

    EXPECT_LT (maxDelayedDifference (input, output, latency), tolerance);
}

TEST (PluginProcessingTest, DefaultSettingsChangeReverberantSpeech)
{
    // Guards the two tests above against a plug-in that never changes anything.
    const auto demo = juce::File (OSTREL2_SOURCE_DIR).getChildFile ("resources/demo/reverberant-speech.wav");
    double sampleRate = 0.0;
    const auto speech = readAudio (demo, &sampleRate);
    ASSERT_GT (speech.getNumSamples(), 0) << demo.getFullPathName();

    auto plugin = loadPlugin (sampleRate, 512, 1);
    ASSERT_NE (plugin, nullptr);
    plugin->prepare (sampleRate, 512);
    const auto latency = plugin->getLatencySamples();

    juce::AudioBuffer<float> input (1, speech.getNumSamples() + latency);
    input.clear();
    input.copyFrom (0, 0, speech, 0, 0, speech.getNumSamples());

    const auto output = processInBlocks (*plugin, input, 512);

    double inputEnergy = 0.0, outputEnergy = 0.0;

    for (int index = 0; index < speech.getNumSamples(); ++index)
    {
        inputEnergy += juce::square ((double) input.getSample (0, index));
        outputEnergy += juce::square ((double) output.getSample (0, index + latency));
    }

    EXPECT_GT (maxDelayedDifference (input, output, latency), 0.01f);
    EXPECT_LT (outputEnergy, inputEnergy); // reverberation removed, nothing added
    EXPECT_GT (outputEnergy, 0.0);
}
} // namespace
