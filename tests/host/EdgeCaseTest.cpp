// Audio edge cases through the built bundle, as hosts produce them: every sample rate of the
// frame-size table with block sizes from 0 to 8192, preparation orders hosts really use (release and
// prepare, prepare twice, change the channel layout in between), and extreme but finite input. The
// output must stay finite and free of subnormals throughout, and come back to normal once extreme
// input has passed.
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using namespace HostTestSupport;

constexpr int maxBlockSize = 8192;
const int blockSizes[] = { 0, 1, 2, 3, 31, 32, 64, 127, 480, 512, 0, 1024, 2047, 4096, 8192, 1 };

struct RateCase
{
    double sampleRate;
    int latency;
};

void PrintTo (const RateCase& testCase, std::ostream* stream) { *stream << testCase.sampleRate << " Hz"; }

struct OutputCheck
{
    int nonFinite = 0, subnormal = 0;
    float peak = 0.0f;

    void add (const juce::AudioBuffer<float>& block, int from = 0)
    {
        for (int c = 0; c < block.getNumChannels(); ++c)
            for (int i = from; i < block.getNumSamples(); ++i)
            {
                const auto y = block.getSample (c, i);

                if (! std::isfinite (y))
                    ++nonFinite;
                else if (std::fpclassify (y) == FP_SUBNORMAL)
                    ++subnormal;
                else
                    peak = std::max (peak, std::abs (y));
            }
    }
};

/** A quiet tone with noise, plus whatever extreme values a test writes over it. */
float testSignal (std::int64_t index, int channel, double sampleRate, juce::Random& random)
{
    const auto t = (double) index / sampleRate;
    return (float) (0.25 * std::sin (2.0 * juce::MathConstants<double>::pi * (300.0 + 100.0 * channel) * t))
           + 0.02f * (random.nextFloat() - 0.5f);
}

class EveryRate : public ::testing::TestWithParam<RateCase>
{
};

TEST_P (EveryRate, AnyBlockSizeUpToTheMaximumAndExtremeInputGiveCleanOutput)
{
    const auto [sampleRate, expectedLatency] = GetParam();
    auto plugin = loadPlugin (sampleRate, maxBlockSize, 2);
    ASSERT_NE (plugin, nullptr);
    plugin->prepare (sampleRate, maxBlockSize);
    const auto latency = plugin->getLatencySamples();
    ASSERT_EQ (latency, expectedLatency);

    // Values no recording holds but a broken upstream plug-in can send: huge finite values (the
    // processor clips them), the largest float, and subnormals.
    const float extremes[] = { 1.0e30f, -1.0e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                               1.0e-40f, -1.0e-40f, 1.0e10f, 0.0f };

    juce::Random random (3);
    juce::AudioBuffer<float> block (2, maxBlockSize);
    OutputCheck check, tail;
    std::int64_t position = 0;
    const std::int64_t extremeStart = 20000, extremeEnd = 24000;

    // Three passes over the sizes: more than the longest latency, and enough after the extreme
    // stretch for it to leave the processor again.
    const auto cleanFrom = extremeEnd + latency + 2 * 8192;

    for (int pass = 0; pass < 3 || position < cleanFrom + 8192; ++pass)
    {
        for (const auto size : blockSizes)
        {
            block.setSize (2, size, false, false, true);

            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < size; ++i)
                {
                    const auto index = position + i;
                    const auto extreme = index >= extremeStart && index < extremeEnd && index % 3 == 0;
                    block.setSample (c, i, extreme ? extremes[(index / 3 + c) % 8] : testSignal (index, c, sampleRate, random));
                }

            plugin->process (block, false);
            check.add (block);

            if (position >= cleanFrom)
                tail.add (block);

            position += size;
        }
    }

    EXPECT_EQ (check.nonFinite, 0);
    EXPECT_EQ (check.subnormal, 0);

    // While clipped input passes, the output is large but nowhere near overflow.
    EXPECT_LT (check.peak, 1.0e12f);

    // Once it has passed, the output is back at the signal's level: nothing of it lingers.
    EXPECT_GT (tail.peak, 0.0f);
    EXPECT_LT (tail.peak, 0.5f);
}

INSTANTIATE_TEST_SUITE_P (FrameSizeTable, EveryRate,
                          ::testing::Values (RateCase { 22050.0, 2560 }, RateCase { 32000.0, 2560 },
                                             RateCase { 44100.0, 5120 }, RateCase { 48000.0, 5120 },
                                             RateCase { 88200.0, 10240 }, RateCase { 96000.0, 10240 },
                                             RateCase { 176400.0, 5120 }, RateCase { 192000.0, 20480 }));

struct Preparation
{
    const char* how; // what the host does before preparing
    int numChannels;
    double sampleRate;
    int blockSize;
    int latency;
};

TEST (PreparationOrder, ReleaseReprepareAndLayoutChangesNeverLeaveStaleAudio)
{
    // With no reduction allowed the mask is exactly one, so every run must give its own input back,
    // delayed by its own latency, with nothing carried over from the run before.
    const Preparation steps[] = {
        { "first", 2, 48000.0, 512, 5120 },
        { "release", 2, 48000.0, 512, 5120 },
        { "release, mono", 1, 44100.0, 256, 5120 },
        { "prepare again without release", 1, 96000.0, 1024, 10240 },
        { "prepare again without release", 1, 96000.0, 1024, 10240 },
        { "stereo", 2, 22050.0, 64, 2560 },
        { "prepare again without release", 2, 192000.0, 8192, 20480 },
        { "mono", 1, 32000.0, 1, 2560 },
        { "stereo", 2, 176400.0, 480, 5120 },
    };

    auto plugin = loadPlugin (48000.0, 512, 2);
    ASSERT_NE (plugin, nullptr);
    ASSERT_TRUE (plugin->setParameterText ("Reduction", "0"));
    int run = 0;

    for (const auto& step : steps)
    {
        SCOPED_TRACE (juce::String (run) + ": " + step.how + ", " + juce::String (step.numChannels) + " ch, "
                      + juce::String (step.sampleRate) + " Hz, block " + juce::String (step.blockSize));

        if (juce::String (step.how).startsWith ("release"))
            plugin->release();

        if (plugin->getInstance().getTotalNumInputChannels() != step.numChannels)
            ASSERT_TRUE (plugin->setChannelCount (step.numChannels));

        plugin->prepare (step.sampleRate, step.blockSize);
        ASSERT_EQ (plugin->getLatencySamples(), step.latency);

        // Loud noise, so that anything left over from this run would show in the next one.
        const auto noise = makeNoise (step.numChannels, step.latency + 4096, 0.8f, 100 + run);
        juce::AudioBuffer<float> input (step.numChannels, noise.getNumSamples() + step.latency);
        input.clear();

        for (int c = 0; c < step.numChannels; ++c)
            input.copyFrom (c, 0, noise, c, 0, noise.getNumSamples());

        const auto output = processInBlocks (*plugin, input, step.blockSize);
        OutputCheck check;
        check.add (output);

        EXPECT_EQ (check.nonFinite, 0);
        EXPECT_EQ (check.subnormal, 0);
        EXPECT_LT (maxDelayedDifference (input, output, step.latency), 1.0e-4f);
        ++run;
    }
}
} // namespace
