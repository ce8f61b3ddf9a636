#include "network/ProductKernel.h"

#include "NetworkTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using ProductKernelPaths = networktest::ProductPathTest;

// One shape against a double-precision sum. The output starts as a marker value, so a path that
// writes nothing fails as surely as one that writes the wrong sums, and one that writes past the
// width is caught in the gap of each output row.
template <int Rows, int InputStride, int Depth, int Width>
void checkShape (ProductKernel::Path path, std::mt19937& rng)
{
    constexpr int outputStride = Width + 4;
    constexpr float marker = 12345.0f;
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    std::vector<float> input (static_cast<std::size_t> ((Rows - 1) * InputStride + Depth));
    alignas (16) float taps[static_cast<std::size_t> (Depth * Width)];
    alignas (16) float bias[static_cast<std::size_t> (Width)];
    std::vector<float> output (static_cast<std::size_t> (Rows * outputStride), marker);

    for (auto& x : input)
        x = uniform (rng);

    for (auto& x : taps)
        x = uniform (rng);

    for (auto& x : bias)
        x = uniform (rng);

    ProductKernel::multiply<Rows, Depth, Width, InputStride, outputStride> (path, input.data(), taps, bias, output.data());

    for (int r = 0; r < Rows; ++r)
    {
        for (int c = 0; c < outputStride; ++c)
        {
            const auto got = output[static_cast<std::size_t> (r * outputStride + c)];

            if (c >= Width)
            {
                ASSERT_EQ (got, marker) << "wrote past the width";
                continue;
            }

            double expected = bias[c];

            for (int i = 0; i < Depth; ++i)
                expected += (double) input[static_cast<std::size_t> (r * InputStride + i)] * (double) taps[c * Depth + i];

            ASSERT_NEAR (got, expected, 2.0e-6 * std::sqrt ((double) Depth) + 1.0e-6)
                << "rows " << Rows << " depth " << Depth << " width " << Width << " at " << r << "," << c;
        }
    }
}

// Row counts odd and even, overlapping windows (stride below depth), widths that leave four
// columns after the eight-wide blocks, and shapes the kernel does not fit (depth 3, width 6).
TEST_P (ProductKernelPaths, MatchesDoublePrecisionProduct)
{
    std::mt19937 rng (7u);
    checkShape<1, 384, 384, 192> (GetParam(), rng);
    checkShape<1, 96, 96, 36> (GetParam(), rng);
    checkShape<1, 8, 8, 4> (GetParam(), rng);
    checkShape<64, 32, 48, 16> (GetParam(), rng);
    checkShape<15, 64, 96, 24> (GetParam(), rng);
    checkShape<3, 16, 48, 12> (GetParam(), rng);
    checkShape<128, 1, 3, 16> (GetParam(), rng);
    checkShape<5, 8, 8, 6> (GetParam(), rng);
}

INSTANTIATE_TEST_SUITE_P (ProductPaths, ProductKernelPaths, networktest::productPaths, networktest::productPathName);

// Asked of the CPU independently of the kernel's own check, so that a build that lost the kernel
// fails here instead of quietly running the portable path.
TEST (ProductKernel, FastestPathIsTheKernelExactlyWhereTheCpuHasAvx2AndFma)
{
    EXPECT_TRUE (ProductKernel::runs (ProductKernel::Path::portable));

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    const bool cpuHasAvx2Fma = __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
    const bool cpuHasAvx2Fma = false;
#endif

    EXPECT_EQ (ProductKernel::runs (ProductKernel::Path::avx2Fma), cpuHasAvx2Fma);
    EXPECT_EQ (ProductKernel::fastest(), cpuHasAvx2Fma ? ProductKernel::Path::avx2Fma : ProductKernel::Path::portable);
}
} // namespace
