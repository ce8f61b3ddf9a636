// Processor benchmarks: whole-processor time per hop, a second of audio (speed multiple and real-time
// factor), the host callback times against their deadline, and the cost of prepareToPlay.
#include "engine/QuenvarAudioProcessor.h"
#include "network/ProductKernel.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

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

// A steady signal, different per channel, computed once; blocks are copied from it in turn, so
// that making the input costs next to nothing inside the timed loops.
class TestSignal
{
public:
    explicit TestSignal (int numChannels) : samples (numChannels, length)
    {
        for (int c = 0; c < numChannels; ++c)
            for (int i = 0; i < length; ++i)
                samples.setSample (c, i, 0.3f * std::sin (0.013f * (float) i) * (1.0f + 0.2f * (float) c));
    }

    // Block sizes are powers of two up to the length, so a block never straddles the end.
    void copyNextInto (juce::AudioBuffer<float>& block)
    {
        const auto n = block.getNumSamples();

        if (position + n > length)
            position = 0;

        for (int c = 0; c < block.getNumChannels(); ++c)
            block.copyFrom (c, 0, samples, c, position, n);

        position += n;
    }

private:
    static constexpr int length = 1 << 18;
    juce::AudioBuffer<float> samples;
    int position = 0;
};

int hopSizeFor (double sampleRate)
{
    return (sampleRate == 88200.0 || sampleRate == 96000.0) ? 2048 : (sampleRate == 192000.0 ? 4096 : (sampleRate > 32000.0 ? 1024 : 512));
}

// Arguments: sample rate, channels, kernel (1: the network's AVX2 product kernel where the CPU has
// it; 0: the portable path). One iteration is one processBlock of exactly one hop, which runs
// exactly one frame step (network, mask, both transforms per channel) plus the per-sample work of a
// hop: the processor's whole cost per hop.
void processorHop (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto sampleRate = (double) state.range (0);
    const auto numChannels = (int) state.range (1);
    const auto hopSize = hopSizeFor (sampleRate);
    const auto path = state.range (2) != 0 ? ProductKernel::fastest() : ProductKernel::Path::portable;

    QuenvarAudioProcessor processor;
    processor.filter.networkFactory = [path] { return std::make_unique<DereverbNetwork> (path); };
    configure (processor, numChannels);
    processor.prepareToPlay (sampleRate, hopSize);

    juce::AudioBuffer<float> block (numChannels, hopSize);
    juce::MidiBuffer midi;
    TestSignal signal (numChannels);

    // Past the first frames, whose delayed rows are still empty, and with the network's memory full.
    for (int warmUp = 0; warmUp < 100; ++warmUp)
    {
        signal.copyNextInto (block);
        processor.processBlock (block, midi);
    }

    for (auto _ : state)
    {
        signal.copyNextInto (block);
        processor.processBlock (block, midi);
        benchmark::ClobberMemory();
    }

    state.counters["hop"] = hopSize;
    state.counters["avx2_kernel"] = path == ProductKernel::Path::avx2Fma ? 1.0 : 0.0;
}

// Arguments: sample rate, channels, block size. One iteration processes one second of audio.
// speed_multiple is seconds of audio per second of processing; real_time_factor its inverse, the
// share of real time the processing takes.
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
    TestSignal signal (numChannels);

    for (auto _ : state)
    {
        for (int b = 0; b < blocksPerSecond; ++b)
        {
            signal.copyNextInto (block);
            processor.processBlock (block, midi);
        }

        benchmark::ClobberMemory();
    }

    const auto seconds = (double) state.iterations() * blocksPerSecond * blockSize / sampleRate;
    state.counters["speed_multiple"] = benchmark::Counter (seconds, benchmark::Counter::kIsRate);
    state.counters["real_time_factor"] = benchmark::Counter (seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Time this thread has run, in microseconds: unlike the wall clock it leaves out the time the
// thread waited for a core, which on a shared machine says more about the processor's own cost.
double threadCpuMicroseconds() noexcept
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return 1.0e6 * (double) now.tv_sec + 1.0e-3 * (double) now.tv_nsec;
}

struct TimeSummary
{
    double worst, p999, p99, p50, mean, lateShare;
};

TimeSummary summarise (std::vector<double> times, double deadline)
{
    double total = 0.0;

    for (auto t : times)
        total += t;

    const auto late = std::count_if (times.begin(), times.end(), [deadline] (double t) { return t > deadline; });
    std::sort (times.begin(), times.end());

    auto percentile = [&times] (double p) {
        const auto rank = (std::size_t) std::ceil (p * (double) times.size());
        return times[std::min (times.size(), std::max (rank, (std::size_t) 1)) - 1];
    };

    return { times.back(), percentile (0.999), percentile (0.99), percentile (0.5), total / (double) times.size(), (double) late / (double) times.size() };
}

// Pins the calling thread to the core it runs on, unless it is pinned already (taskset), so that a
// callback's time is not stretched by a move between cores. Returns that core.
int pinToOneCore() noexcept
{
    cpu_set_t allowed;
    CPU_ZERO (&allowed);

    if (sched_getaffinity (0, sizeof (allowed), &allowed) == 0 && CPU_COUNT (&allowed) == 1)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET ((std::size_t) cpu, &allowed))
                return cpu;

    const auto cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO (&one);
    CPU_SET ((std::size_t) cpu, &one);
    sched_setaffinity (0, sizeof (one), &one);
    return cpu;
}

// Arguments: sample rate, block size. Renders 30 s of stereo audio one host callback at a time on
// one core and reports the callback times in microseconds, by the wall clock and by the thread's
// CPU time (cpu_...): the worst, the 99.9th, 99th and 50th percentiles, the mean, the share of
// callbacks past the deadline (one block of real time), the first callback after preparation and
// the first that runs a frame step.
// load_1min is the machine's load average while it ran: on a shared machine the wall-clock tail
// is mostly other processes' time on the same core.
void callbackTimes (benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const auto sampleRate = (double) state.range (0);
    const auto blockSize = (int) state.range (1);
    constexpr int numChannels = 2;
    constexpr double seconds = 30.0;
    const auto core = pinToOneCore();

    QuenvarAudioProcessor processor;
    configure (processor, numChannels);

    juce::AudioBuffer<float> block (numChannels, blockSize);
    juce::MidiBuffer midi;
    const auto numCallbacks = (int) (seconds * sampleRate / blockSize);
    std::vector<double> wallTimes, cpuTimes;
    wallTimes.reserve ((size_t) numCallbacks);
    cpuTimes.reserve ((size_t) numCallbacks);
    TestSignal signal (numChannels);

    for (auto _ : state)
    {
        processor.prepareToPlay (sampleRate, blockSize);
        wallTimes.clear();
        cpuTimes.clear();

        for (int b = 0; b < numCallbacks; ++b)
        {
            signal.copyNextInto (block);

            const auto cpuStart = threadCpuMicroseconds();
            const auto start = std::chrono::steady_clock::now();
            processor.processBlock (block, midi);
            const auto end = std::chrono::steady_clock::now();
            const auto cpuEnd = threadCpuMicroseconds();

            wallTimes.push_back (std::chrono::duration<double, std::micro> (end - start).count());
            cpuTimes.push_back (cpuEnd - cpuStart);
        }
    }

    const double deadline = 1.0e6 * blockSize / sampleRate;
    state.counters["deadline_us"] = deadline;
    state.counters["core"] = core;

    double load[1] = { 0.0 };

    if (getloadavg (load, 1) == 1)
        state.counters["load_1min"] = load[0];

    for (const auto& [prefix, times] : { std::pair { "", &wallTimes }, std::pair { "cpu_", &cpuTimes } })
    {
        const auto summary = summarise (*times, deadline);
        const std::string name (prefix);
        state.counters[name + "worst_us"] = summary.worst;
        state.counters[name + "p999_us"] = summary.p999;
        state.counters[name + "p99_us"] = summary.p99;
        state.counters[name + "p50_us"] = summary.p50;
        state.counters[name + "mean_us"] = summary.mean;
        state.counters[name + "late_share"] = summary.lateShare;
        state.counters[name + "first_us"] = times->front();

        // Preparation primes the input with half a frame, so the first frame step falls within
        // the first hop of callbacks.
        const auto firstHop = std::min (times->size(), (std::size_t) (hopSizeFor (sampleRate) / blockSize + 1));
        state.counters[name + "first_hop_us"] = *std::max_element (times->begin(), times->begin() + (std::ptrdiff_t) firstHop);
    }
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

BENCHMARK (processorHop)
    ->ArgsProduct ({ { 48000, 96000, 192000 }, { 2 }, { 1, 0 } })
    ->ArgNames ({ "rate", "channels", "kernel" })
    ->Unit (benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK (processOneSecond)
    ->ArgsProduct ({ { 48000, 96000 }, { 1, 2 }, { 64, 512 } })
    ->ArgNames ({ "rate", "channels", "block" })
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK (callbackTimes)
    ->Args ({ 48000, 32 })
    ->Args ({ 96000, 64 })
    ->Args ({ 176400, 128 })
    ->Args ({ 192000, 128 })
    ->ArgNames ({ "rate", "block" })
    ->Iterations (1)
    ->Unit (benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK (prepare)->Unit (benchmark::kMillisecond);
