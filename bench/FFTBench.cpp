// Real FFT engines side by side: one forward and one inverse real transform of N points (the STFT's
// work per channel and hop), for each engine available to the build: JUCE's fallback, Eigen::FFT's
// half-spectrum interface, Debian's KissFFT (kiss_fftr) and the plug-in's RealFFT. All of them work
// on the STFT's buffer layout (N real samples in, bins 0 to N/2 as interleaved pairs out, inverse
// scaled by 1/N).
#include "engine/RealFFT.h"

#include <benchmark/benchmark.h>
#include <juce_dsp/juce_dsp.h>
#include <unsupported/Eigen/FFT>

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
struct JuceFallbackEngine
{
    // JUCE's FFT is built from the order rather than the size, so 1024 points become order
    // roundToInt (log2 1024) = 10.
    explicit JuceFallbackEngine (int size) : fft (juce::roundToInt (std::log2 (size))) {}

    // The true flag asks for the non-negative frequencies only, which leaves bins 0 to N/2
    // interleaved at the front of the buffer, the layout the other engines copy into.
    void forward (float* data) { fft.performRealOnlyForwardTransform (data, true); }
    void inverse (float* data) { fft.performRealOnlyInverseTransform (data); }

    juce::dsp::FFT fft;
};

struct EigenKissEngine
{
    // The half-spectrum mode needs only N/2 + 1 bins, so 1024 points take 513 complex values,
    // which is 1026 floats, or n + 2.
    explicit EigenKissEngine (int size) : n (size), spectrum ((size_t) (size / 2 + 1))
    {
        // Without this flag, fwd reflects the result into all N bins and inv expects all N, which
        // would overrun the N/2 + 1 slots of spectrum.
        fft.SetFlag (Eigen::FFT<float>::HalfSpectrum);
    }

    void forward (float* data)
    {
        fft.fwd (spectrum.data(), data, n);
        // std::complex<float> is laid out as two floats, real then imaginary, so the N/2 + 1 bins
        // are exactly n + 2 floats in the buffer's interleaved order.
        std::copy_n (reinterpret_cast<const float*> (spectrum.data()), n + 2, data);
    }

    void inverse (float* data)
    {
        // Eigen's inv scales by 1/N unless its Unscaled flag is set, so no scaling loop follows
        // here as it does for KissFFT.
        std::copy_n (data, n + 2, reinterpret_cast<float*> (spectrum.data()));
        fft.inv (data, spectrum.data(), n);
    }

    int n;
    Eigen::FFT<float> fft;
    std::vector<std::complex<float>> spectrum;
};

struct KissFftrEngine
{
    // The second argument of kiss_fftr_alloc picks the direction (0 forward, 1 inverse), and null
    // memory lets KissFFT allocate each plan itself; the destructor hands both back through
    // kiss_fftr_free.
    explicit KissFftrEngine (int size)
        : n (size),
          forwardPlan (kiss_fftr_alloc (size, 0, nullptr, nullptr)),
          inversePlan (kiss_fftr_alloc (size, 1, nullptr, nullptr)),
          spectrum ((size_t) (size / 2 + 1))
    {
    }

    ~KissFftrEngine()
    {
        kiss_fftr_free (forwardPlan);
        kiss_fftr_free (inversePlan);
    }

    void forward (float* data)
    {
        kiss_fftr (forwardPlan, data, spectrum.data());
        std::copy_n (reinterpret_cast<const float*> (spectrum.data()), n + 2, data);
    }

    void inverse (float* data)
    {
        std::copy_n (data, n + 2, reinterpret_cast<float*> (spectrum.data()));
        // kiss_fftri leaves its result unscaled, N times the input after a round trip, hence the
        // pass below: for 1024 points each sample is multiplied by 1/1024.
        kiss_fftri (inversePlan, spectrum.data(), data);

        const float scale = 1.0f / (float) n;

        for (int i = 0; i < n; ++i)
            data[i] *= scale;
    }

    int n;
    kiss_fftr_cfg forwardPlan, inversePlan;
    std::vector<kiss_fft_cpx> spectrum;
};

struct ProductEngine
{
    // RealFFT is prepared with the same order as JUCE's FFT, 13 for 8192 points.
    explicit ProductEngine (int size) { fft.prepare (juce::roundToInt (std::log2 (size))); }

    void forward (float* data) { fft.performRealOnlyForwardTransform (data); }
    void inverse (float* data) { fft.performRealOnlyInverseTransform (data); }

    RealFFT fft;
};

template <typename Engine>
void realRoundTrip (benchmark::State& state)
{
    const int size = (int) state.range (0);
    Engine engine (size);
    // The buffer holds 2N floats because JUCE's real-only transform uses the whole buffer; the
    // other engines touch only the first n + 2, and everything past the input starts at zero.
    std::vector<float> buffer ((size_t) (2 * size), 0.0f);
    // A fixed seed gives every engine the same input samples.
    std::mt19937 generator (2);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);

    for (int i = 0; i < size; ++i)
        buffer[(size_t) i] = distribution (generator);

    // Each round trip feeds the previous result back in, and forward then inverse returns the
    // input up to rounding, so the values stay near where they started over many iterations.
    for (auto _ : state)
    {
        engine.forward (buffer.data());
        engine.inverse (buffer.data());
        benchmark::DoNotOptimize (buffer.data());
    }

    // Items are input samples, so the reported rate is samples taken forward and back per second.
    state.SetItemsProcessed (state.iterations() * size);
}
// Two channels, as the STFT runs them for stereo: the plug-in's paired transform against its single
// transform twice. One iteration is one channel pair's work per hop.
void stereoRoundTrip (benchmark::State& state)
{
    const int size = (int) state.range (0);
    const bool paired = state.range (1) != 0;
    RealFFT fft;
    fft.prepare (juce::roundToInt (std::log2 (size)));
    // Each channel gets n + 2 floats, room for bins 0 to N/2 as interleaved pairs: 8194 floats for
    // 8192 points.
    std::vector<float> left ((size_t) (size + 2), 0.0f), right ((size_t) (size + 2), 0.0f);
    std::mt19937 generator (3);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);

    for (int i = 0; i < size; ++i)
    {
        left[(size_t) i] = distribution (generator);
        right[(size_t) i] = distribution (generator);
    }

    for (auto _ : state)
    {
        if (paired)
        {
            fft.performRealOnlyForwardTransformPair (left.data(), right.data());
            fft.performRealOnlyInverseTransformPair (left.data(), right.data());
        }
        else
        {
            fft.performRealOnlyForwardTransform (left.data());
            fft.performRealOnlyForwardTransform (right.data());
            fft.performRealOnlyInverseTransform (left.data());
            fft.performRealOnlyInverseTransform (right.data());
        }

        benchmark::DoNotOptimize (left.data());
        benchmark::DoNotOptimize (right.data());
    }

    // Two channels of size samples are counted per iteration.
    state.SetItemsProcessed (state.iterations() * 2 * size);
}
} // namespace

// Every size runs with paired set to 0 and to 1, eight cases in all.
BENCHMARK (stereoRoundTrip)->ArgsProduct ({ { 1024, 2048, 4096, 8192 }, { 0, 1 } })->ArgNames ({ "n", "paired" })->Unit (benchmark::kMicrosecond);
BENCHMARK (realRoundTrip<JuceFallbackEngine>)->RangeMultiplier (2)->Range (1024, 8192)->Unit (benchmark::kMicrosecond);
BENCHMARK (realRoundTrip<EigenKissEngine>)->RangeMultiplier (2)->Range (1024, 8192)->Unit (benchmark::kMicrosecond);
BENCHMARK (realRoundTrip<KissFftrEngine>)->RangeMultiplier (2)->Range (1024, 8192)->Unit (benchmark::kMicrosecond);
BENCHMARK (realRoundTrip<ProductEngine>)->RangeMultiplier (2)->Range (1024, 8192)->Unit (benchmark::kMicrosecond);
