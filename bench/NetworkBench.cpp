// Network timing: one forward step, the step beside a bare matrix-vector product over as many bytes
// as the network's weights, one reset, one model construction from the embedded texts.
#include "network/DereverbNetwork.h"
#include "network/ProductKernel.h"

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

// Writes over a buffer far larger than any cache, so that the next read of the weights comes from
// memory, as it does in a host, where other tracks' work runs between two hops.
class CacheEvictor
{
public:
    void evict() noexcept
    {
        for (std::size_t i = 0; i < buffer.size(); i += 64)
            buffer[i] = static_cast<char> (buffer[i] + 1);

        benchmark::ClobberMemory();
    }

private:
    std::vector<char> buffer = std::vector<char> (std::size_t { 128 } << 20, 0);
};

// The step reads every weight once, so it cannot beat one matrix-vector product over the same
// number of bytes, in the layers' own form (row vector times column-major matrix) on the same
// product code. The two run alternately in one loop, so that both see the same caches, memory
// traffic and clock; the counters give the median of each in microseconds and their ratio, by the
// wall clock and by the thread's CPU time (cpu_...).
// Arguments: cold (1: caches emptied before each of the two, as in a host; 0: back to back, the
// weights staying in the last-level cache where it holds them) and kernel (1: the AVX2 kernel where
// the CPU has it; 0: the portable path).
void networkAgainstBareProduct (benchmark::State& state)
{
    const bool cold = state.range (0) != 0;
    const auto path = state.range (1) != 0 ? ProductKernel::fastest() : ProductKernel::Path::portable;
    auto network = std::make_unique<DereverbNetwork> (path);
    network->reset();
    const auto frames = makeFrames();
    CacheEvictor evictor;

    // The network's 1,594,920 weights and biases, in whole rows of 192 (rows a multiple of 8).
    constexpr Eigen::Index numWeights = 1594920;
    constexpr Eigen::Index columns = DereverbNetwork::hiddenWidth;
    constexpr Eigen::Index rows = (numWeights + 8 * columns - 1) / (8 * columns) * 8;
    Eigen::MatrixXf matrix = Eigen::MatrixXf::Random (rows, columns);
    Eigen::RowVectorXf vector = Eigen::RowVectorXf::Random (rows);
    Eigen::RowVectorXf result (columns);
    const Eigen::RowVectorXf zeros = Eigen::RowVectorXf::Zero (columns);

    std::vector<double> stepTimes, productTimes, stepCpuTimes, productCpuTimes;
    std::size_t t = 0;

    for (auto _ : state)
    {
        if (cold)
            evictor.evict();

        const auto cpuStart = threadCpuMicroseconds();
        const auto start = std::chrono::steady_clock::now();
        network->process (frames[t++ % frames.size()].data());
        benchmark::DoNotOptimize (network->output[0]);
        const auto stepEnd = std::chrono::steady_clock::now();
        const auto cpuStepEnd = threadCpuMicroseconds();

        if (cold)
            evictor.evict();

        const auto cpuMiddle = threadCpuMicroseconds();
        const auto middle = std::chrono::steady_clock::now();

#if OSTREL2_PRODUCT_KERNEL
        if (path == ProductKernel::Path::avx2Fma)
            ProductKernel::multiplyAvx2Fma (vector.data(), 1, (int) rows, (int) rows, matrix.data(), zeros.data(), (int) columns,
                                            result.data(), 0);
        else
#endif
            result.noalias() = vector * matrix;

        benchmark::DoNotOptimize (result.data());
        const auto end = std::chrono::steady_clock::now();
        const auto cpuEnd = threadCpuMicroseconds();

        stepTimes.push_back (std::chrono::duration<double, std::micro> (stepEnd - start).count());
        productTimes.push_back (std::chrono::duration<double, std::micro> (end - middle).count());
        stepCpuTimes.push_back (cpuStepEnd - cpuStart);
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
    state.counters["avx2_kernel"] = path == ProductKernel::Path::avx2Fma ? 1.0 : 0.0;
}

// The encoder alone: six small matrix products on a few weights of their own, bound by arithmetic.
void networkEncoder (benchmark::State& state)
{
    auto n = std::make_unique<DereverbNetwork>();
    const auto frames = makeFrames();
    std::size_t t = 0;

    for (auto _ : state)
    {
        std::copy_n (frames[t++ % frames.size()].data(), DereverbNetwork::numBands, n->paddedFeatures + 1);
        n->conv1.process (n->paddedFeatures, n->getProductPath());
        n->conv2.process (n->conv1.getPaddedOutput(), n->getProductPath());
        n->conv3.process (n->conv2.getPaddedOutput(), n->getProductPath());
        n->conv4.process (n->conv3.getPaddedOutput(), n->getProductPath());
        n->conv5.process (n->conv4.getPaddedOutput(), n->getProductPath());
        n->conv6.process (n->conv5.getPaddedOutput(), n->getProductPath());
        benchmark::DoNotOptimize (n->getFlat()[0]);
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
BENCHMARK (networkAgainstBareProduct)
    ->ArgNames ({ "cold", "kernel" })
    ->ArgsProduct ({ { 0, 1 }, { 0, 1 } })
    ->Unit (benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK (networkEncoder)->Unit (benchmark::kMicrosecond);
BENCHMARK (networkReset)->Unit (benchmark::kMicrosecond);
BENCHMARK (networkConstruction)->Unit (benchmark::kMillisecond);
