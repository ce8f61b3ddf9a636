/*
 * Exercises the processor's audio path end to end, from a host's point of view. Each test builds a
 * processor, sets its bus layout and parameters before prepareToPlay, then feeds a whole signal
 * through render, which cuts it into host-sized blocks processed in place. The results are checked
 * against the input shifted by the reported latency, via delayedError, or against a second fresh
 * render of an unspiked signal. The tests cover latency at many rates, both bypass paths, odd and
 * oversized blocks, re-preparation, the display traces, allocation-free processing, non-finite
 * input and how far a single huge sample spreads.
 */
#include "AllocationCounter.h"
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using processor_test::setParameter;

void setLayout (QuenvarAudioProcessor& processor, int numChannels)
{
    // Any count other than 1 gets stereo, so only mono and stereo layouts are ever requested.
    const auto set = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    ASSERT_TRUE (processor.setBusesLayout (layout));
}

/** Runs a whole signal through the processor in blocks of the given size; bypassed selects the
    host's bypassed path. */
juce::AudioBuffer<float> render (QuenvarAudioProcessor& processor, const juce::AudioBuffer<float>& input,
                                 int blockSize, bool bypassed = false)
{
    juce::AudioBuffer<float> output (input);
    juce::MidiBuffer midi;

    for (int start = 0; start < input.getNumSamples(); start += blockSize)
    {
        const auto n = std::min (blockSize, input.getNumSamples() - start);
        // A non-owning view on output's channels starting at start, so processing writes straight
        // into the returned buffer; the last block is shorter, e.g. 30000 samples in blocks of 512
        // end with 58 full blocks and one of 304.
        juce::AudioBuffer<float> block (output.getArrayOfWritePointers(), output.getNumChannels(), start, n);

        if (bypassed)
            processor.processBlockBypassed (block, midi);
        else
            processor.processBlock (block, midi);
    }

    return output;
}

juce::AudioBuffer<float> impulse (int numChannels, int numSamples, int position = 0)
{
    juce::AudioBuffer<float> buffer (numChannels, numSamples);
    buffer.clear();

    for (int c = 0; c < numChannels; ++c)
        buffer.setSample (c, position, 1.0f);

    return buffer;
}

/** Largest deviation of output from input delayed by latency samples. */
float delayedError (const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int latency)
{
    float worst = 0.0f;

    for (int c = 0; c < output.getNumChannels(); ++c)
        for (int i = 0; i < output.getNumSamples(); ++i)
        {
            // The first latency output samples must be silent, since nothing of the input can have
            // come out yet.
            const auto expected = i >= latency ? input.getSample (c, i - latency) : 0.0f;
            worst = std::max (worst, std::abs (output.getSample (c, i) - expected));
        }

    return worst;
}
} // namespace

TEST (AudioPath, ImpulseComesOutExactlyTwoAndAHalfFramesLaterAtEveryRate)
{
    const double rates[] = { 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000 };

    for (const auto rate : rates)
    {
        const auto n = QuenvarAudioProcessor::fftSizeForSampleRate (rate);
        // Two and a half FFT frames; at 48 kHz the other tests use 5120, which means an FFT size
        // of 2048 there.
        const auto latency = n * 5 / 2;

        for (const bool bypassed : { false, true })
        {
            QuenvarAudioProcessor processor;
            setLayout (processor, 1);
            setParameter (processor, ParameterIds::maxReduction, 0.0f); // a floor of 1: the mask is flat
            processor.prepareToPlay (rate, 512);
            EXPECT_EQ (processor.getLatencySamples(), latency) << rate;
            EXPECT_EQ (processor.uiContext.latencySamples.load(), latency);
            EXPECT_EQ (processor.uiContext.sampleRate.load(), (float) rate);

            // The impulse at sample 0 should appear at exactly sample latency, with n more samples
            // after it to show that nothing follows.
            const auto input = impulse (1, latency + n);
            const auto output = render (processor, input, 512, bypassed);

            EXPECT_NEAR (output.getSample (0, latency), 1.0f, 1e-5f) << rate << " bypassed " << bypassed;
            EXPECT_LT (delayedError (input, output, latency), 1e-5f) << rate << " bypassed " << bypassed;

            // Exact zeros, not a tolerance: any leakage ahead of the delayed impulse, through the
            // first two frames, fails here.
            for (int i = 0; i < 2 * n; ++i)
                ASSERT_EQ (output.getSample (0, i), 0.0f) << rate << " sample " << i;
        }
    }
}

TEST (AudioPath, BypassParameterLeavesTheSignalDelayedButUnchanged)
{
    QuenvarAudioProcessor processor;
    setLayout (processor, 2);
    // The bypass parameter is on while the reduction is at its strongest, so any processing that
    // slipped through would show as a large error.
    setParameter (processor, ParameterIds::bypass, 1.0f);
    setParameter (processor, ParameterIds::maxReduction, unlimitedReductionDb);
    processor.prepareToPlay (48000, 256);

    juce::AudioBuffer<float> input (2, 48000);
    juce::Random rng (7);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (c, i, 0.5f * std::sin (0.01f * (float) i * (float) (c + 1)) + 0.1f * (rng.nextFloat() - 0.5f));

    const auto output = render (processor, input, 256);
    // 5120 is the latency at 48 kHz; the seeded noise keeps the signal reproducible between runs.
    EXPECT_LT (delayedError (input, output, 5120), 2e-5f);
}

TEST (AudioPath, FlatMaskPassesASineAtEveryBlockSize)
{
    struct Case
    {
        // The block size promised in prepareToPlay, and the one the host then actually delivers,
        // which may exceed it.
        int preparedBlock, hostBlock;
    };

    // 0 and 1 samples, odd, the frame size, above it within the maximum, and above the maximum.
    const Case cases[] = { { 512, 1 }, { 512, 37 }, { 2048, 2048 }, { 4096, 3001 }, { 512, 4096 }, { 64, 10000 } };

    for (const auto& c : cases)
    {
        for (const int channels : { 1, 2 })
        {
            QuenvarAudioProcessor processor;
            setLayout (processor, channels);
            setParameter (processor, ParameterIds::maxReduction, 0.0f);
            processor.prepareToPlay (48000, c.preparedBlock);

            juce::AudioBuffer<float> input (channels, 30000);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < input.getNumSamples(); ++i)
                    input.setSample (ch, i, 0.7f * std::sin (2.0f * juce::MathConstants<float>::pi * 997.0f * (float) (i + 100 * ch) / 48000.0f));

            // Empty blocks in between must change nothing.
            juce::AudioBuffer<float> empty (channels, 0);
            juce::MidiBuffer midi;
            // A zero-length block comes before the first real one, so it must leave the state the
            // sine then runs through untouched.
            processor.processBlock (empty, midi);

            const auto output = render (processor, input, c.hostBlock);
            EXPECT_LT (delayedError (input, output, 5120), 1e-5f)
                << "prepared " << c.preparedBlock << " host " << c.hostBlock << " channels " << channels;
        }
    }
}

TEST (AudioPath, EmptyBlockTouchesNothing)
{
    QuenvarAudioProcessor processor;
    setLayout (processor, 2);
    processor.prepareToPlay (44100, 512);

    // The filter output's fill level is taken before the empty bypassed block, so any change the
    // block causes shows up below.
    const auto available = processor.filter.output->available;
    juce::AudioBuffer<float> empty (2, 0);
    juce::MidiBuffer midi;
    processor.processBlockBypassed (empty, midi);

    EXPECT_EQ (processor.filter.output->available, available);
    EXPECT_EQ (processor.uiContext.inputSamples.getNumAvailable(), 0);
    EXPECT_EQ (processor.uiContext.outputSamples.getNumAvailable(), 0);
    // A bypassed call with no samples must not switch the filter into pass-through either.
    EXPECT_FALSE (processor.filter.passThrough);
}

TEST (AudioPath, ChangingSampleRateAndLayoutBetweenPreparationsStartsClean)
{
    QuenvarAudioProcessor processor;
    setLayout (processor, 2);
    setParameter (processor, ParameterIds::maxReduction, 0.0f);
    processor.prepareToPlay (48000, 512);

    juce::AudioBuffer<float> loud (2, 20000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < loud.getNumSamples(); ++i)
            loud.setSample (c, i, std::sin (0.05f * (float) i));
    // Fills the filter and its history with a loud sine, so any state kept across the next
    // preparations would show in the impulses.
    render (processor, loud, 512);

    // Each step changes the rate, and the first two also change the channel count, before
    // preparing again.
    for (const auto& step : { std::pair { 96000.0, 1 }, std::pair { 32000.0, 2 }, std::pair { 44100.0, 2 } })
    {
        setLayout (processor, step.second);
        processor.prepareToPlay (step.first, 512);
        const auto latency = QuenvarAudioProcessor::fftSizeForSampleRate (step.first) * 5 / 2;
        EXPECT_EQ (processor.getLatencySamples(), latency);

        const auto input = impulse (step.second, latency + 4096);
        const auto output = render (processor, input, 512);

        // Nothing from before the preparation leaks out.
        EXPECT_LT (delayedError (input, output, latency), 1e-5f) << step.first;
    }
}

TEST (AudioPath, DisplayTracesCarryTheChannelMeans)
{
    QuenvarAudioProcessor processor;
    setLayout (processor, 2);
    processor.prepareToPlay (48000, 512);

    juce::AudioBuffer<float> input (2, 512);
    for (int i = 0; i < 512; ++i)
    {
        input.setSample (0, i, 0.25f);
        input.setSample (1, i, -0.75f);
    }

    render (processor, input, 512);
    auto& trace = processor.uiContext.inputSamples;
    ASSERT_EQ (trace.getNumAvailable(), 512);
    // The input trace holds one value per sample, the mean over channels: (0.25 + -0.75) / 2 =
    // -0.25.
    EXPECT_EQ (trace.pop(), -0.25f);
    EXPECT_EQ (processor.uiContext.outputSamples.getNumAvailable(), 512);
}

TEST (AudioPath, ProcessBlockAllocatesNothingAfterPreparation)
{
    for (const int channels : { 1, 2 })
    {
        QuenvarAudioProcessor processor;
        setLayout (processor, channels);
        processor.prepareToPlay (48000, 1024);

        juce::AudioBuffer<float> block (channels, 1024);
        juce::MidiBuffer midi;
        juce::Random rng (3);
        const int sizes[] = { 1, 32, 64, 511, 1024 };

        // Counting starts after construction and prepareToPlay, so only allocations inside the
        // processing calls are seen.
        ScopedAllocationCounter counter;

        for (int round = 0; round < 3000; ++round)
        {
            // Over 3000 rounds each of the five sizes is used 600 times, from a single sample up
            // to the prepared 1024.
            const auto n = sizes[round % 5];
            juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), channels, 0, n);

            for (int c = 0; c < channels; ++c)
                for (int i = 0; i < n; ++i)
                    view.setSample (c, i, (round / 500) % 2 == 0 ? 0.3f * (rng.nextFloat() - 0.5f) : 0.0f);

            // Every seventh round goes through the host's bypassed path, interleaved with normal
            // processing.
            if (round % 7 == 0)
                processor.processBlockBypassed (view, midi);
            else
                processor.processBlock (view, midi);
        }

        EXPECT_EQ (counter.getNumAllocations(), 0u) << channels;
        EXPECT_EQ (counter.getNumDeallocations(), 0u) << channels;
    }
}

TEST (AudioPath, NonFiniteInputNeverReachesTheOutput)
{
    QuenvarAudioProcessor processor;
    setLayout (processor, 2);
    processor.prepareToPlay (48000, 512);

    juce::AudioBuffer<float> input (2, 48000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            input.setSample (c, i, 0.3f * std::sin (0.02f * (float) i));

    const float bad[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), 1e30f };

    // Since i and channel share parity, channel 0 gets NaN and minus infinity (i % 4 is 0 or 2),
    // and channel 1 gets infinity and 1e30.
    for (int i = 10000; i < 12000; ++i)
        input.setSample (i % 2, i, bad[i % 4]);

    const auto output = render (processor, input, 512);

    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < output.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (output.getSample (c, i))) << c << " " << i;
}

namespace
{
// Far beyond anything a real signal holds, so the input limit to maxInputMagnitude must act on it.
constexpr float absurdSample = 1.0e20f;
// 10^(-90/20), about 3.16e-5 of full scale.
const float minus90dBFS = std::pow (10.0f, -90.0f / 20.0f);

/** The signal followed by extra samples of silence, so that its end comes out through the latency. */
juce::AudioBuffer<float> withSilenceAfter (const juce::AudioBuffer<float>& signal, int extra)
{
    // The extra samples stay zero after clear, giving the signal's tail time to emerge through the
    // latency.
    juce::AudioBuffer<float> out (signal.getNumChannels(), signal.getNumSamples() + extra);
    out.clear();

    for (int c = 0; c < signal.getNumChannels(); ++c)
        out.copyFrom (c, 0, signal, c, 0, signal.getNumSamples());

    return out;
}

/** A fresh mono processor's render at the rate; bypass is the parameter's value, or the host's
    bypassed path when hostBypass is set. */
juce::AudioBuffer<float> renderFresh (const juce::AudioBuffer<float>& input, double rate, float bypass, bool hostBypass = false)
{
    // A new processor per call, so the spiked and reference renders start from identical state;
    // bypass is set before preparing.
    QuenvarAudioProcessor processor;
    setLayout (processor, 1);
    setParameter (processor, ParameterIds::bypass, bypass);
    processor.prepareToPlay (rate, 512);
    return render (processor, input, 512, hostBypass);
}
} // namespace

TEST (AudioPath, AnAbsurdSampleInBypassMovesNoOtherSampleByMoreThanMinus90dBFSAtEveryRate)
{
    const double rates[] = { 8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000 };

    for (const auto rate : rates)
    {
        const auto n = QuenvarAudioProcessor::fftSizeForSampleRate (rate);
        const auto latency = n * 5 / 2;
        // Six frames of a sine plus seeded noise, so the spike sits inside the fourth frame, with
        // whole frames of signal around it.
        juce::AudioBuffer<float> signal (1, 6 * n);
        juce::Random rng (11);

        for (int i = 0; i < signal.getNumSamples(); ++i)
            signal.setSample (0, i, 0.3f * std::sin (0.05f * (float) i) + 0.05f * (rng.nextFloat() - 0.5f));

        const auto clean = withSilenceAfter (signal, latency);

        for (const bool hostBypass : { false, true })
        {
            // The reference is rendered through the same bypass route as the spiked runs, so the
            // two differ only by the spike.
            const auto expected = renderFresh (clean, rate, 1.0f, hostBypass);

            // Across a frame: the rounding a sample leaves on its neighbours depends on where the
            // windows catch it.
            for (const auto spikeAt : { 3 * n + 5, 3 * n + n / 4 + 1, 3 * n + n / 2 - 1, 3 * n + 3 * n / 4 + 2 })
            {
                auto spiked = clean;
                spiked.setSample (0, spikeAt, absurdSample);
                const auto output = renderFresh (spiked, rate, 1.0f, hostBypass);
                float worst = 0.0f;

                for (int i = 0; i < output.getNumSamples(); ++i)
                    if (i != spikeAt + latency)
                        worst = std::max (worst, std::abs (output.getSample (0, i) - expected.getSample (0, i)));

                EXPECT_LT (worst, minus90dBFS) << rate << " Hz, spike at " << spikeAt << ", host bypass " << hostBypass
                                               << ": " << 20.0f * std::log10 (worst) << " dBFS";
                // The spike comes out clamped to maxInputMagnitude, within 0.01 percent of it.
                EXPECT_NEAR (output.getSample (0, spikeAt + latency), QuenvarAudioProcessor::maxInputMagnitude,
                             1.0e-4f * QuenvarAudioProcessor::maxInputMagnitude)
                    << rate;
            }
        }
    }
}

TEST (AudioPath, AnAbsurdSampleInSpeechMovesNothingElseInBypassAndIsForgottenOnceTheNetworksMemoryHasPassed)
{
    const auto speech = processor_test::loadDemoSpeech();
    // At least three seconds at 48 kHz are needed, so the spike at one second has room for the
    // forgetting span after it.
    ASSERT_GT (speech.getNumSamples(), 3 * 48000) << "resources/demo/reverberant-speech.wav is missing";

    const auto n = QuenvarAudioProcessor::fftSizeForSampleRate (48000.0);
    // At 48 kHz: n = 2048, hop 1024, latency 5120.
    const auto hop = n / 2, latency = n * 5 / 2;
    const auto clean = withSilenceAfter (speech, latency);
    auto spiked = clean;
    const auto spikeAt = 48000;
    spiked.setSample (0, spikeAt, absurdSample);

    // Both renders use the bypass parameter, not the host's bypassed path.
    const auto bypassedClean = renderFresh (clean, 48000.0, 1.0f);
    const auto bypassed = renderFresh (spiked, 48000.0, 1.0f);

    for (int i = 0; i < bypassed.getNumSamples(); ++i)
        if (i != spikeAt + latency)
            ASSERT_LT (std::abs (bypassed.getSample (0, i) - bypassedClean.getSample (0, i)), minus90dBFS) << "sample " << i;

    // With bypass at 0 the full processing runs, so the spike also enters the network's analysis.
    const auto expected = renderFresh (clean, 48000.0, 0.0f);
    const auto output = renderFresh (spiked, 48000.0, 0.0f);

    const auto peak = output.getMagnitude (0, 0, output.getNumSamples());
    EXPECT_LE (peak, QuenvarAudioProcessor::maxInputMagnitude);
    EXPECT_GT (peak, 0.5f * QuenvarAudioProcessor::maxInputMagnitude); // the spike itself is not lost

    // The spike is in the analysis of two frames. The network's outputs reach 90 frames back (two
    // taps of dilations 1, 2, 4 and 8, three times), and a frame's mask scales the frame three hops
    // older, so the last frame it touches starts 88 hops after the first; a frame spans N samples.
    const auto networkMemoryFrames = 90, maskDelayFrames = 3;
    // At 48 kHz: 48000 + 5120 + (1 + 90 - 3) * 1024 + 2048 = 145280, the first sample past every
    // frame the spike can influence.
    const auto forgottenFrom = spikeAt + latency + (1 + networkMemoryFrames - maskDelayFrames) * hop + n;
    // One second of output must remain after that point, so the equality check below covers real
    // speech and not just the silent tail.
    ASSERT_LT (forgottenFrom, output.getNumSamples() - 48000);

    // Bit-exact equality before the spike: processing is causal, so a later sample cannot change
    // anything earlier.
    for (int i = 0; i < spikeAt; ++i)
        ASSERT_EQ (output.getSample (0, i), expected.getSample (0, i)) << "sample " << i;

    // Also bit-exact after the network's memory has passed, so no trace of the spike remains in
    // any kept state.
    for (int i = forgottenFrom; i < output.getNumSamples(); ++i)
        ASSERT_EQ (output.getSample (0, i), expected.getSample (0, i)) << "sample " << i;
}
