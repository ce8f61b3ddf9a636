// Cost of the STFT engine per hop: analysis, default per-frame hook, resynthesis, one hop into the
// output ring. FFTBench.cpp times the transforms underneath on their own.
#include "engine/STFTProcessor.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace
{
void BM_StftHop (benchmark::State& state)
{
    const int fftSize = (int) state.range (0);
    const int numChannels = (int) state.range (1);
    const int hopSize = fftSize / 2;

    STFTProcessor<float> engine;
    engine.prepare (fftSize, 0.5f, numChannels, 512);

    std::mt19937 generator (1);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);
    std::vector<float> input ((size_t) (hopSize * numChannels));

    for (auto& v : input)
        v = distribution (generator);

    // Fill the window once so every measured hop runs exactly one frame step.
    for (int i = 0; i < hopSize; ++i)
        engine.pushSample (&input[(size_t) (i * numChannels)]);

    for (auto _ : state)
    {
        for (int i = 0; i < hopSize; ++i)
            engine.pushSample (&input[(size_t) (i * numChannels)]);

        benchmark::DoNotOptimize (engine.output->frames[0].data());
        engine.output->available = 0;
    }

    state.SetItemsProcessed (state.iterations() * hopSize);
    state.SetLabel (std::to_string (numChannels) + " ch, hop " + std::to_string (hopSize));
}
} // namespace

BENCHMARK (BM_StftHop)->Args ({ 2048, 2 })->Args ({ 1024, 2 })->Args ({ 4096, 2 })->Args ({ 8192, 2 })->Args ({ 2048, 1 });
