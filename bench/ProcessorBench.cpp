// Processor benchmarks: CPU time per second of audio for processBlock, and the cost of prepareToPlay.
#include "engine/QuenvarAudioProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>

namespace
{
void configure (QuenvarAudioProcessor& processor, int numChannels)
{
    const auto set = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (set);
    layout.outputBuses.add (set);
    processor.setBusesLayout (layout);
}

// Arguments: sample rate, channels, block size. One iteration processes one second of audio, so the
// reported time per iteration is the CPU time per second of audio.
void processOneSecond (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto sampleRate = (double) state.range (0);
    const auto numChannels = (int) state.range (1);
    const auto blockSize = (int) state.range (2);

    QuenvarAudioProcessor processor;
    configure (processor, numChannels);
    processor.prepareToPlay (sampleRate, blockSize);

    juce::AudioBuffer<float> block (numChannels, blockSize);
    juce::MidiBuffer midi;
    const auto blocksPerSecond = (int) std::ceil (sampleRate / blockSize);
    long long sampleIndex = 0;

    for (auto _ : state)
    {
        for (int b = 0; b < blocksPerSecond; ++b)
        {
            for (int c = 0; c < numChannels; ++c)
                for (int i = 0; i < blockSize; ++i)
                    block.setSample (c, i, 0.3f * std::sin (0.013f * (float) (sampleIndex + i)) * (1.0f + 0.2f * (float) c));

            sampleIndex += blockSize;
            processor.processBlock (block, midi);
        }

        benchmark::ClobberMemory();
    }

    state.counters["realtime_factor"] = benchmark::Counter ((double) state.iterations(), benchmark::Counter::kIsRate);
}

void prepare (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    QuenvarAudioProcessor processor;
    configure (processor, 2);

    for (auto _ : state)
        processor.prepareToPlay (48000.0, 512);
}
} // namespace

BENCHMARK (processOneSecond)
    ->ArgsProduct ({ { 44100, 48000 }, { 1, 2 }, { 64, 512 } })
    ->ArgNames ({ "rate", "channels", "block" })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK (prepare)->Unit (benchmark::kMillisecond);

