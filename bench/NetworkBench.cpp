// Network timing: one forward step, one reset, one model construction from the embedded texts.
#include "network/DereverbNetwork.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace
{
std::vector<std::vector<float>> makeFrames()
{
    std::mt19937 rng (1u);
    std::uniform_real_distribution<float> uniform (0.0f, 1.2f);
    std::vector<std::vector<float>> frames (64, std::vector<float> (128));

    for (auto& frame : frames)
        for (auto& v : frame)
            v = uniform (rng);

    return frames;
}

void networkProcess (benchmark::State& state)
{
    auto network = std::make_unique<DereverbNetwork>();
    network->reset();
    const auto frames = makeFrames();
    std::size_t t = 0;

    for (auto _ : state)
    {
        network->process (frames[t++ % frames.size()].data());
        benchmark::DoNotOptimize (network->output[0]);
    }
}

void networkReset (benchmark::State& state)
{
    auto network = std::make_unique<DereverbNetwork>();
    network->reset();

    for (auto _ : state)
    {
        network->reset();
        benchmark::ClobberMemory();
    }
}

void networkConstruction (benchmark::State& state)
{
    for (auto _ : state)
    {
        auto network = std::make_unique<DereverbNetwork>();
        benchmark::DoNotOptimize (network.get());
    }
}
} // namespace

BENCHMARK (networkProcess)->Unit (benchmark::kMicrosecond);
BENCHMARK (networkReset)->Unit (benchmark::kMicrosecond);
BENCHMARK (networkConstruction)->Unit (benchmark::kMillisecond);
