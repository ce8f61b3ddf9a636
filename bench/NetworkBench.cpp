// Network timing: one forward step, the step beside a bare matrix-vector product over as many bytes
// as the network's weights, one reset, one model construction from the embedded texts.
#include "network/DereverbNetwork.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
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

// Time this thread has run, in microseconds; unlike the wall clock it leaves out the time the thread
// waited for a core on a shared machine.
double threadCpuMicroseconds() noexcept
{
    timespec now {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
    return 1.0e6 * (double) now.tv_sec + 1.0e-3 * (double) now.tv_nsec;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

// The step reads every weight once, so it cannot beat one matrix-vector product over the same
// number of bytes, in the layers' own form (row vector times column-major matrix). The two run
// alternately in one loop, so that both see the same caches, memory traffic and clock; the counters
// give the median of each in microseconds and their ratio, by the wall clock and by the thread's
// CPU time (cpu_...).
void networkAgainstBareProduct (benchmark::State& state)
{
    auto network = std::make_unique<DereverbNetwork>();
    network->reset();
    const auto frames = makeFrames();

    // The network's 1,594,920 weights and biases, in whole rows of 192.
    constexpr Eigen::Index numWeights = 1594920;
    constexpr Eigen::Index columns = DereverbNetwork::hiddenWidth;
    constexpr Eigen::Index rows = (numWeights + columns - 1) / columns;
    Eigen::MatrixXf matrix = Eigen::MatrixXf::Random (rows, columns);
    Eigen::RowVectorXf vector = Eigen::RowVectorXf::Random (rows);
    Eigen::RowVectorXf result (columns);

    std::vector<double> stepTimes, productTimes, stepCpuTimes, productCpuTimes;
    std::size_t t = 0;

    for (auto _ : state)
    {
        const auto cpuStart = threadCpuMicroseconds();
        const auto start = std::chrono::steady_clock::now();
        network->process (frames[t++ % frames.size()].data());
        benchmark::DoNotOptimize (network->output[0]);
        const auto middle = std::chrono::steady_clock::now();
        const auto cpuMiddle = threadCpuMicroseconds();
        result.noalias() = vector * matrix;
        benchmark::DoNotOptimize (result.data());
        const auto end = std::chrono::steady_clock::now();
        const auto cpuEnd = threadCpuMicroseconds();

        stepTimes.push_back (std::chrono::duration<double, std::micro> (middle - start).count());
        productTimes.push_back (std::chrono::duration<double, std::micro> (end - middle).count());
        stepCpuTimes.push_back (cpuMiddle - cpuStart);
        productCpuTimes.push_back (cpuEnd - cpuMiddle);
    }

    const auto step = median (stepTimes), product = median (productTimes);
    const auto stepCpu = median (stepCpuTimes), productCpu = median (productCpuTimes);
    state.counters["step_us"] = step;
    state.counters["bare_product_us"] = product;
    state.counters["step_over_bare"] = step / product;
    state.counters["cpu_step_us"] = stepCpu;
    state.counters["cpu_bare_product_us"] = productCpu;
    state.counters["cpu_step_over_bare"] = stepCpu / productCpu;
    state.counters["weight_bytes"] = (double) (rows * columns) * (double) sizeof (float);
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
BENCHMARK (networkAgainstBareProduct)->Unit (benchmark::kMicrosecond)->UseRealTime();
BENCHMARK (networkReset)->Unit (benchmark::kMicrosecond);
BENCHMARK (networkConstruction)->Unit (benchmark::kMillisecond);
