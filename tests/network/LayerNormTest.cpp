/*
 * Checks layerNorm and rectify. layerNorm is compared with a double-precision reference that
 * subtracts the mean and divides by sqrt(population variance + 0.001), with no scale or shift. The
 * comparisons cover sizes 32, 192 and 256, plus offsets at which the single-precision mean loses
 * digits. A constant input must give finite near-zero results. rectify must turn negatives,
 * negative zero and NaN into positive zero while keeping positive values and infinity.
 */
#include "network/LayerNorm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
std::vector<double> referenceLayerNorm (const std::vector<float>& x)
{
    const auto n = static_cast<double> (x.size());
    double mean = 0.0;

    for (const float v : x)
        mean += v;

    mean /= n;
    double variance = 0.0;

    for (const float v : x)
        variance += (v - mean) * (v - mean);

    // Dividing by n, not n - 1, gives the population variance.
    variance /= n;
    std::vector<double> y;

    for (const float v : x)
        y.push_back ((v - mean) / std::sqrt (variance + 0.001));

    return y;
}

struct Case
{
    const char* name;
    int n;
    double offset, spread;
    // The absolute error allowed for each output element.
    double tolerance; // absolute, on outputs of order 1
};

TEST (LayerNorm, MatchesDoublePrecisionFormula)
{
    // Offsets make the single-precision mean lose digits; the tolerance grows accordingly.
    const Case cases[] = {
        { "branch, unit spread", 32, 0.0, 1.0, 2.0e-6 },
        { "hidden, unit spread", 192, 0.0, 1.0, 2.0e-6 },
        { "concatenation, unit spread", 256, 0.0, 1.0, 2.0e-6 },
        { "hidden, small spread", 192, 0.0, 0.05, 2.0e-5 },
        { "hidden, offset 50", 192, 50.0, 1.0, 2.0e-4 },
        { "concatenation, negative offset", 256, -3.0, 2.0, 2.0e-5 },
    };

    // One generator serves all cases, so each case's input depends on the draws of the cases
    // before it.
    std::mt19937 rng (7u);

    for (const auto& c : cases)
    {
        std::normal_distribution<double> normal (c.offset, c.spread);
        std::vector<float> x (static_cast<std::size_t> (c.n));

        for (auto& v : x)
            v = static_cast<float> (normal (rng));

        std::vector<float> y (x.size());
        layerNorm (y.data(), x.data(), c.n);
        const auto expected = referenceLayerNorm (x);

        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_NEAR (y[i], expected[i], c.tolerance) << c.name << " element " << i;
    }
}

TEST (LayerNorm, NoScaleNoShiftAndPopulationVariance)
{
    // Two values +-1: mean 0, population variance 1 (not 2), s = sqrt(1.001).
    const float x[] = { 1.0f, -1.0f };
    float y[2];
    layerNorm (y, x, 2);

    const auto s = static_cast<float> (std::sqrt (1.001));
    // Exact equality: layerNorm must give the same float as dividing by the rounded sqrt(1.001).
    EXPECT_EQ (y[0], 1.0f / s);
    EXPECT_EQ (y[1], -1.0f / s);
}

TEST (LayerNorm, ConstantInputStaysFinite)
{
    for (const float value : { 1.0f, 0.3f, -7.25f, 1.0e6f })
    {
        for (const int n : { 32, 192, 256 })
        {
            std::vector<float> x (static_cast<std::size_t> (n), value), y (x.size());
            layerNorm (y.data(), x.data(), n);

            for (const float v : y)
            {
                ASSERT_TRUE (std::isfinite (v)) << value;
                // With zero variance, outputs are (x - mean) / sqrt(0.001), which is non-zero only
                // through rounding of the mean, so they must stay below 1e-3.
                ASSERT_LT (std::abs (v), 1.0e-3f) << value << " n " << n;
            }

            // For 1.0, summing up to 256 ones and dividing is exact in float, so the mean is
            // exactly 1 and every output is exactly 0.
            if (value == 1.0f)
            {
                for (const float v : y)
                    ASSERT_EQ (v, 0.0f);
            }
        }
    }
}

TEST (Rectify, ZeroesNegativesAndNaN)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float x[] = { -2.0f, -0.0f, 0.0f, 1.0e-30f, 3.5f, nan, -inf, inf };
    const float expected[] = { 0.0f, 0.0f, 0.0f, 1.0e-30f, 3.5f, 0.0f, 0.0f, inf };
    float y[8];
    rectify (y, x, 8);

    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ (y[i], expected[i]) << i;
        // -0.0 and -inf must also come out without a sign bit.
        EXPECT_FALSE (std::signbit (y[i])) << i;
    }
}
} // namespace
