// A long session through the processor as a host runs it: speech (the committed demo recording,
// looped with variation, and a synthetic talker), music-like chords, mixtures, silences and near
// silences in reverberant rooms, varying block sizes and parameter automation on the audio thread.
// After preparation nothing may touch the heap, the resident memory stays flat, and the output is
// always finite, never subnormal and never louder than its input (the mask only attenuates and the
// STFT is a tight frame, so the energy of every window is bounded by the input's).
//
// The length of audio is OSTREL2_SOAK_SECONDS (default below, sized for a two-core CI machine);
// OSTREL2_SOAK_SECONDS=3600 runs the full hour.
#include "AllocationCounter.h"
#include "ProcessorTestSupport.h"
#include "engine/PluginParameters.h"
#include "engine/QuenvarAudioProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int maxBlockSize = 1024;
constexpr int defaultSeconds = 240;
constexpr int windowSeconds = 5;
constexpr int chunkLength = 960; // 20 ms; a window is 250 chunks
constexpr int frameChunks = 3;   // one frame of 2048 samples spans at most 3 chunks
constexpr double twoPi = 2.0 * juce::MathConstants<double>::pi;

int soakSeconds()
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("OSTREL2_SOAK_SECONDS", {});
    return text.isNotEmpty() ? juce::jmax (windowSeconds * 2, text.getIntValue()) : defaultSeconds;
}

long residentPages()
{
    std::ifstream statm ("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident;
}

/** A small Schroeder room (four combs, two allpasses) per channel; fixed storage, no allocation
    after construction. */
class Room
{
public:
    Room()
    {
        const int combLengths[] = { 1687, 1601, 2053, 2251 };
        const int allpassLengths[] = { 347, 113 };

        for (int i = 0; i < 4; ++i)
            combs[(size_t) i].assign ((size_t) combLengths[i], 0.0f);

        for (int i = 0; i < 2; ++i)
            allpasses[(size_t) i].assign ((size_t) allpassLengths[i], 0.0f);
    }

    void setDecay (float feedback) noexcept { combFeedback = feedback; }

    float process (float x) noexcept
    {
        float wet = 0.0f;

        for (size_t i = 0; i < combs.size(); ++i)
        {
            auto& line = combs[i];
            auto& position = combPositions[i];
            const auto delayed = line[position];
            line[position] = x + combFeedback * delayed;
            position = position + 1 == line.size() ? 0 : position + 1;
            wet += delayed;
        }

        wet *= 0.25f;

        for (size_t i = 0; i < allpasses.size(); ++i)
        {
            auto& line = allpasses[i];
            auto& position = allpassPositions[i];
            const auto delayed = line[position];
            const auto input = wet + 0.5f * delayed;
            line[position] = input;
            position = position + 1 == line.size() ? 0 : position + 1;
            wet = delayed - 0.5f * input;
        }

        return x + 0.7f * wet;
    }

private:
    std::array<std::vector<float>, 4> combs;
    std::array<std::vector<float>, 2> allpasses;
    std::array<size_t, 4> combPositions {};
    std::array<size_t, 2> allpassPositions {};
    float combFeedback = 0.8f;
};

/** Two-pole resonator for the synthetic talker's formants. */
struct Resonator
{
    void set (double frequency, double bandwidth) noexcept
    {
        const auto r = std::exp (-juce::MathConstants<double>::pi * bandwidth / sampleRate);
        a1 = (float) (2.0 * r * std::cos (twoPi * frequency / sampleRate));
        a2 = (float) (-r * r);
        gain = (float) (1.0 - r);
    }

    float process (float x) noexcept
    {
        const auto y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }

    float a1 = 0.0f, a2 = 0.0f, gain = 0.0f, y1 = 0.0f, y2 = 0.0f;
};

/** Endless test programme in segments of a few seconds: each segment picks a source, a level, a
    room and a host block size. Generates sample by sample without allocating. */
class Programme
{
public:
    explicit Programme (juce::AudioBuffer<float> demoSpeech) : demo (std::move (demoSpeech)) { startSegment(); }

    int getBlockSize() const noexcept { return blockSize; }

    void fill (juce::AudioBuffer<float>& block) noexcept
    {
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            if (samplesLeft-- <= 0)
                startSegment();

            const auto dry = nextDrySample();
            block.setSample (0, i, level * rooms[0].process (dry));
            block.setSample (1, i, level * rooms[1].process (0.8f * dry + 0.1f * (random.nextFloat() - 0.5f) * noiseAmount));
            ++time;
        }
    }

private:
    enum Source
    {
        demoSpeech,
        talker,
        chords,
        speechOverMusic,
        silence,
        nearSilence,
        numSources
    };

    void startSegment() noexcept
    {
        source = (Source) random.nextInt (numSources);
        samplesLeft = (int) (sampleRate * (source == silence || source == nearSilence ? 1.0 + 2.0 * random.nextDouble() : 3.0 + 7.0 * random.nextDouble()));
        level = juce::Decibels::decibelsToGain (-30.0f + 30.0f * random.nextFloat());
        noiseAmount = source == nearSilence ? 0.0003f : 0.01f * random.nextFloat();
        demoPosition = random.nextInt (demo.getNumSamples());
        demoRate = 0.9 + 0.2 * random.nextDouble();
        demoGain = random.nextBool() ? 1.0f : -1.0f;

        for (auto& room : rooms)
            room.setDecay (0.6f + 0.3f * random.nextFloat());

        const int sizes[] = { 32, 64, 128, 256, 441, 480, 512, 1000, 1024 };
        blockSize = sizes[random.nextInt (9)];
    }

    float nextDrySample() noexcept
    {
        switch (source)
        {
            case demoSpeech: return demoSample();
            case talker: return talkerSample();
            case chords: return chordSample();
            case speechOverMusic: return 0.7f * demoSample() + 0.4f * chordSample();
            case nearSilence: return 0.0003f * (random.nextFloat() - 0.5f);
            case silence:
            case numSources: break;
        }

        return 0.0f;
    }

    // The recording, resampled on the fly (linear interpolation) to vary its pitch and tempo.
    float demoSample() noexcept
    {
        const auto length = demo.getNumSamples();
        demoPosition += demoRate;

        if (demoPosition >= length - 1)
            demoPosition -= length - 1;

        const auto index = (int) demoPosition;
        const auto frac = (float) (demoPosition - index);
        const auto* data = demo.getReadPointer (0);
        return demoGain * (data[index] + frac * (data[index + 1] - data[index]));
    }

    // Pulse train through three formants, with syllables, pauses and fricative noise.
    float talkerSample() noexcept
    {
        const auto t = (double) time / sampleRate;
        const auto f0 = 120.0 + 40.0 * std::sin (twoPi * 0.7 * t) + 20.0 * std::sin (twoPi * 3.1 * t);
        pitchPhase += f0 / sampleRate;
        float excitation = 0.0f;

        if (pitchPhase >= 1.0)
        {
            pitchPhase -= 1.0;
            excitation = 1.0f;
        }

        if (time % 2400 == 0)
        {
            const double vowels[][3] = { { 730, 1090, 2440 }, { 270, 2290, 3010 }, { 300, 870, 2240 }, { 530, 1840, 2480 }, { 570, 840, 2410 } };
            const auto& v = vowels[random.nextInt (5)];

            for (int f = 0; f < 3; ++f)
                formants[(size_t) f].set (v[f], 80.0 + 40.0 * f);
        }

        const auto syllable = std::sin (twoPi * 4.0 * t);
        const auto voiced = syllable > 0.0 ? (float) syllable : 0.0f;
        const auto fricative = syllable < -0.8 ? 0.3f * (random.nextFloat() - 0.5f) : 0.0f;
        float y = 0.0f;

        for (auto& formant : formants)
            y += formant.process (excitation * voiced);

        return 4.0f * y + fricative;
    }

    // Three additive voices that change notes every quarter to whole second.
    float chordSample() noexcept
    {
        if (--noteSamplesLeft <= 0)
        {
            noteSamplesLeft = (int) (sampleRate * (0.25 + 0.75 * random.nextDouble()));

            for (auto& frequency : noteFrequencies)
                frequency = 110.0 * std::pow (2.0, random.nextInt (36) / 12.0);

            noteAge = 0;
        }

        const auto envelope = (float) std::exp (-(double) noteAge++ / (0.4 * sampleRate));
        float y = 0.0f;

        for (size_t v = 0; v < noteFrequencies.size(); ++v)
        {
            notePhases[v] = std::fmod (notePhases[v] + noteFrequencies[v] / sampleRate, 1.0);

            for (int h = 1; h <= 6; ++h)
                y += (float) (std::sin (twoPi * h * notePhases[v]) / h);
        }

        return 0.15f * envelope * y;
    }

    juce::AudioBuffer<float> demo;
    juce::Random random { 2024 };
    std::array<Room, 2> rooms;
    std::array<Resonator, 3> formants;
    std::array<double, 3> noteFrequencies { 220.0, 277.0, 330.0 };
    std::array<double, 3> notePhases {};
    Source source = demoSpeech;
    std::int64_t time = 0;
    int samplesLeft = 0, blockSize = 512, noteSamplesLeft = 0, noteAge = 0;
    float level = 0.5f, noiseAmount = 0.0f, demoGain = 1.0f;
    double demoPosition = 0.0, demoRate = 1.0, pitchPhase = 0.0;
};

/** The host side of parameter automation: slow sweeps of both knobs and a few seconds of bypass
    every minute, delivered on the audio thread as JUCE's VST3 wrapper delivers them. */
void automate (QuenvarAudioProcessor& processor, double seconds)
{
    const auto setIfChanged = [&] (const char* id, float normalised) {
        auto* parameter = processor.parameters.getParameter (id);

        if (parameter->getValue() != normalised)
        {
            parameter->setValue (normalised);
            parameter->sendValueChangedMessageToListeners (normalised);
        }
    };

    setIfChanged (ParameterIds::sensitivity, (float) (0.5 + 0.5 * std::sin (twoPi * seconds / 23.0)));
    setIfChanged (ParameterIds::maxReduction, (float) (0.5 + 0.5 * std::sin (twoPi * seconds / 31.0)));
    setIfChanged (ParameterIds::bypass, std::fmod (seconds, 60.0) > 55.0 ? 1.0f : 0.0f);
}

TEST (Soak, LongSessionStaysBoundedFiniteAndAllocationFree)
{
    auto speech = processor_test::loadDemoSpeech();
    ASSERT_GT (speech.getNumSamples(), 48000) << "resources/demo/reverberant-speech.wav is missing";

    QuenvarAudioProcessor processor;
    processor.prepareToPlay (sampleRate, maxBlockSize);
    const auto latency = processor.getLatencySamples();
    ASSERT_EQ (latency, 5120);

    const auto totalSamples = (std::int64_t) soakSeconds() * (std::int64_t) sampleRate;
    const auto windowChunks = (std::int64_t) windowSeconds * (std::int64_t) sampleRate / chunkLength;

    Programme programme (std::move (speech));
    juce::AudioBuffer<float> block (2, maxBlockSize);
    juce::MidiBuffer midi;

    // Energies per 20 ms chunk, the output's aligned with the input it came from (latency earlier).
    const auto numChunks = (size_t) (totalSamples / chunkLength + 1);
    std::vector<double> inputEnergy (numChunks, 0.0), outputEnergy (numChunks, 0.0);
    std::int64_t nonFinite = 0, subnormal = 0;
    double worstRatio = 0.0;

    // One second to settle every lazily built piece before counting.
    std::int64_t position = 0;
    const auto runBlock = [&] {
        const auto n = (int) std::min<std::int64_t> (programme.getBlockSize(), totalSamples - position);
        juce::AudioBuffer<float> view (block.getArrayOfWritePointers(), 2, 0, n);
        programme.fill (view);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
            {
                const auto x = (double) view.getSample (c, i);
                inputEnergy[(size_t) ((position + i) / chunkLength)] += x * x;
            }

        automate (processor, (double) position / sampleRate);
        processor.processBlock (view, midi);

        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < n; ++i)
            {
                const auto y = view.getSample (c, i);

                if (! std::isfinite (y))
                    ++nonFinite;
                else if (y != 0.0f && std::abs (y) < std::numeric_limits<float>::min())
                    ++subnormal;
                else
                {
                    const auto source = position + i - latency;

                    if (source >= 0)
                        outputEnergy[(size_t) (source / chunkLength)] += (double) y * y;
                }
            }

        position += n;
    };

    while (position < (std::int64_t) sampleRate)
        runBlock();

    const auto residentBefore = residentPages();
    const auto cpuStart = std::clock();
    std::size_t allocations = 0, releases = 0;

    {
        ScopedAllocationCounter counter;

        while (position < totalSamples)
            runBlock();

        allocations = counter.getNumAllocations();
        releases = counter.getNumDeallocations();
    }

    const auto cpuSeconds = (double) (std::clock() - cpuStart) / CLOCKS_PER_SEC;
    const auto residentAfter = residentPages();

    // Every 5 s window of output against the input that can reach it: the same window widened by
    // one frame on each side, since a frame straddling the edge carries energy across it. Whole
    // windows only: the last one is still partly inside the processor's delay.
    const auto sum = [] (const std::vector<double>& energy, std::int64_t first, std::int64_t end) {
        double total = 0.0;

        for (auto k = std::max<std::int64_t> (first, 0); k < std::min<std::int64_t> (end, (std::int64_t) energy.size()); ++k)
            total += energy[(size_t) k];

        return total;
    };

    const auto numWholeWindows = (totalSamples - latency) / chunkLength / windowChunks;

    for (std::int64_t w = 0; w < numWholeWindows; ++w)
    {
        const auto first = w * windowChunks, end = first + windowChunks;
        const auto out = sum (outputEnergy, first, end);
        const auto in = sum (inputEnergy, first - frameChunks, end + frameChunks);
        worstRatio = std::max (worstRatio, out / std::max (sum (inputEnergy, first, end), 1.0e-12));
        EXPECT_LE (out, 1.02 * in + 1.0e-9) << "window " << w;
    }

    std::printf ("[ soak     ] %.0f s of audio in %.1f s of CPU; worst output/input energy %.4f; "
                 "resident pages %ld -> %ld\n",
                 (double) totalSamples / sampleRate, cpuSeconds, worstRatio, residentBefore, residentAfter);

    EXPECT_EQ (nonFinite, 0);
    EXPECT_EQ (subnormal, 0);

    if (ScopedAllocationCounter::isAvailable())
    {
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (releases, 0u);
    }

    // Flat memory: a few pages of slack for the C library and the test's own bookkeeping.
    EXPECT_LE (residentAfter - residentBefore, 256) << "resident memory grew by " << (residentAfter - residentBefore) * 4 << " KiB";
}
} // namespace
