#pragma once

#include "HostedPlugin.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

// Shared helpers of the host tests: the built bundle, loading it, block-wise processing, signals.
namespace HostTestSupport
{
juce::File getBundle();

/** Loads the built bundle with the given channel count; fails the current test when it cannot. */
std::unique_ptr<HostedPlugin> loadPlugin (double sampleRate = 48000.0, int blockSize = 512, int numChannels = 2);

/** Runs the whole buffer through the plug-in in blocks of blockSize (the last one shorter) and
    returns what came out. isBypassed is asked once per block with the block's first sample. */
juce::AudioBuffer<float> processInBlocks (HostedPlugin& plugin, const juce::AudioBuffer<float>& input, int blockSize,
                                          const std::function<bool (int)>& isBypassed = {});

/** Largest |output[n] - input[n - delay]| over all channels and samples (input taken as 0 before
    its start). */
float maxDelayedDifference (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int delay);

/** Deterministic white noise of the given peak on every channel (channels differ). */
juce::AudioBuffer<float> makeNoise (int numChannels, int numSamples, float peak, int seed);

/** Writes a WAV file (32-bit float, or 16-bit PCM when bitsPerSample is 16). */
bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, int bitsPerSample = 32);

/** Reads a whole audio file; returns an empty buffer when it cannot. */
juce::AudioBuffer<float> readAudio (const juce::File& file, double* sampleRate = nullptr, int* bitsPerSample = nullptr,
                                    bool* isFloat = nullptr);
} // namespace HostTestSupport
