// Real FFT: forward bins against a naive double-precision DFT, the inverse against the input, and
// transforms that leave the heap alone once prepared.
#include "engine/RealFFT.h"

#include "AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
constexpr double kPi = 3.14159265358979323846;

std::vector<float> noise (int length, unsigned seed)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-1.0f, 1.0f);
    std::vector<float> values ((size_t) length);

    for (auto& v : values)
        v = distribution (generator);

    return values;
}

TEST (RealFFT, ForwardMatchesNaiveDftAndInverseRestoresTheInput)
{
    // Every frame size the STFT uses, plus the smallest sizes: a lone radix-2 pass, a lone radix-4
    // pass, and each of them ahead of radix-4 passes.
    for (int order : { 1, 2, 3, 4, 5, 10, 11, 12, 13 })
    {
        SCOPED_TRACE (testing::Message() << "order " << order);
        const int n = 1 << order;
        const auto input = noise (n, (unsigned) order);

        RealFFT fft;
        fft.prepare (order);
        ASSERT_EQ (fft.getSize(), n);

        // Values past N + 2 are the STFT's and must survive the transforms.
        std::vector<float> buffer ((size_t) (2 * n), 7.0f);
        std::copy (input.begin(), input.end(), buffer.begin());
        fft.performRealOnlyForwardTransform (buffer.data());

        double maxError = 0.0;

        for (int k = 0; k <= n / 2; ++k)
        {
            std::complex<double> sum = 0.0;

            for (int i = 0; i < n; ++i)
                sum += (double) input[(size_t) i] * std::polar (1.0, -2.0 * kPi * (double) ((long long) k * i % n) / n);

            const std::complex<double> bin (buffer[(size_t) (2 * k)], buffer[(size_t) (2 * k + 1)]);
            maxError = std::max (maxError, std::abs (bin - sum));
        }

        // Unit-variance noise: bins of order sqrt(N), float rounding over log2(N) stages.
        EXPECT_LT (maxError, 2.0e-6 * n);

        for (int i = n + 2; i < 2 * n; ++i)
            ASSERT_EQ (buffer[(size_t) i], 7.0f) << "float " << i;

        // The inverse must ignore the imaginary parts of DC and Nyquist, which a real signal lacks.
        buffer[1] = 123.0f;
        buffer[(size_t) (n + 1)] = -45.0f;
        fft.performRealOnlyInverseTransform (buffer.data());

        for (int i = 0; i < n; ++i)
            ASSERT_NEAR (buffer[(size_t) i], input[(size_t) i], 2.0e-6f) << "sample " << i;
    }
}

TEST (RealFFT, PairedTransformsMatchSingleTransformsToTheBit)
{
    for (int order : { 1, 2, 3, 4, 11, 13 })
    {
        SCOPED_TRACE (testing::Message() << "order " << order);
        const int n = 1 << order;
        RealFFT fft;
        fft.prepare (order);

        auto first = noise (n + 2, (unsigned) order + 100u);
        auto second = noise (n + 2, (unsigned) order + 200u);
        auto singleFirst = first, singleSecond = second;

        fft.performRealOnlyForwardTransformPair (first.data(), second.data());
        fft.performRealOnlyForwardTransform (singleFirst.data());
        fft.performRealOnlyForwardTransform (singleSecond.data());
        EXPECT_EQ (first, singleFirst);
        EXPECT_EQ (second, singleSecond);

        fft.performRealOnlyInverseTransformPair (first.data(), second.data());
        fft.performRealOnlyInverseTransform (singleFirst.data());
        fft.performRealOnlyInverseTransform (singleSecond.data());

        for (int i = 0; i < n; ++i)
        {
            ASSERT_EQ (first[(size_t) i], singleFirst[(size_t) i]) << "sample " << i;
            ASSERT_EQ (second[(size_t) i], singleSecond[(size_t) i]) << "sample " << i;
        }
    }
}

TEST (RealFFT, PreparedTransformsDoNotTouchTheHeap)
{
    if (! ScopedAllocationCounter::isAvailable())
        GTEST_SKIP() << "allocation counting unavailable under this runtime";

    RealFFT forward, inverse;
    forward.prepare (11);
    inverse.prepare (11);
    auto buffer = noise (2 * 2050, 3u);

    ScopedAllocationCounter counter;

    for (int round = 0; round < 10; ++round)
    {
        forward.performRealOnlyForwardTransform (buffer.data());
        inverse.performRealOnlyInverseTransform (buffer.data());
        forward.performRealOnlyForwardTransformPair (buffer.data(), buffer.data() + 2050);
        inverse.performRealOnlyInverseTransformPair (buffer.data(), buffer.data() + 2050);
    }

    EXPECT_EQ (counter.getNumHeapCalls(), 0u);
}
} // namespace
