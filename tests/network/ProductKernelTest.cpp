#include "network/ProductKernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
struct Shape
{
    int rows, inputStride, depth, width;
};

// Row counts odd and even, overlapping windows (stride below depth) and widths that leave four
// columns after the eight-wide blocks, against a double-precision sum.
TEST (ProductKernel, MatchesDoublePrecisionProduct)
{
    if (! ProductKernel::isActive())
        GTEST_SKIP() << "this CPU has no AVX2 with FMA";

    const Shape shapes[] = { { 1, 384, 384, 192 }, { 1, 96, 96, 36 }, { 1, 8, 8, 4 }, { 64, 32, 48, 16 },
                             { 15, 64, 96, 24 },   { 3, 16, 48, 12 } };
    std::mt19937 rng (7u);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    for (const auto& s : shapes)
    {
        const int outputStride = s.width + 4;
        std::vector<float> input (static_cast<std::size_t> ((s.rows - 1) * s.inputStride + s.depth));
        std::vector<float> taps (static_cast<std::size_t> (s.depth * s.width)), bias (static_cast<std::size_t> (s.width));
        std::vector<float> output (static_cast<std::size_t> (s.rows * outputStride), 12345.0f);

        for (auto* v : { &input, &taps, &bias })
            for (auto& x : *v)
                x = uniform (rng);

        ProductKernel::multiply (input.data(), s.rows, s.inputStride, s.depth, taps.data(), bias.data(), s.width,
                                 output.data(), outputStride);

        for (int r = 0; r < s.rows; ++r)
        {
            for (int c = 0; c < outputStride; ++c)
            {
                const auto got = output[static_cast<std::size_t> (r * outputStride + c)];

                if (c >= s.width)
                {
                    EXPECT_EQ (got, 12345.0f) << "wrote past the width";
                    continue;
                }

                double expected = bias[static_cast<std::size_t> (c)];

                for (int i = 0; i < s.depth; ++i)
                    expected += (double) input[static_cast<std::size_t> (r * s.inputStride + i)] * (double) taps[static_cast<std::size_t> (c * s.depth + i)];

                EXPECT_NEAR (got, expected, 2.0e-6 * std::sqrt ((double) s.depth) + 1.0e-6)
                    << "rows " << s.rows << " depth " << s.depth << " width " << s.width << " at " << r << "," << c;
            }
        }
    }
}

TEST (ProductKernel, CanBeSwitchedOffAndOn)
{
    const bool available = ProductKernel::isActive();
    ProductKernel::setEnabled (false);
    EXPECT_FALSE (ProductKernel::isActive());
    ProductKernel::setEnabled (true);
    EXPECT_EQ (ProductKernel::isActive(), available);
}
} // namespace
