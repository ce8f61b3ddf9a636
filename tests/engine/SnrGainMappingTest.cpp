// SNR-to-gain mapping: gain curve against reference values and an independent double-precision
// formula, the network-output mapping end to end, its edge values, and E1 in a narrower type.
#include "engine/SnrGainMapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Independent reference: G = xi / (1 + xi) * exp (-Ei (-xi) / 2), with libstdc++'s Ei in double.
double referenceGain (double snrDb)
{
    // xi is the linear SNR, 10^(dB/10). The floor at 1e-12 keeps expint away from zero, where it
    // diverges. Ei(-xi) equals -E1(xi), so the exponent works out to +E1(xi)/2.
    const double xi = std::max (std::pow (10.0, snrDb / 10.0), 1.0e-12);
    return xi / (1.0 + xi) * std::exp (-0.5 * std::expint (-xi));
}

// Inverse of the double-precision erf by Newton's method.
double referenceErfinv (double t)
{
    // Newton's method from 0, using erf's derivative 2/sqrt(pi)·e^(-x²). It stops when a step
    // falls below 1e-15 relative to max(1, |x|), or after 100 iterations.
    double x = 0.0;

    for (int i = 0; i < 100; ++i)
    {
        const double step = (std::erf (x) - t) / (2.0 / std::sqrt (3.14159265358979323846) * std::exp (-x * x));
        x -= step;

        if (std::abs (step) < 1.0e-15 * std::max (1.0, std::abs (x)))
            break;
    }

    return x;
}

// Maps all bands from one value and requires every band to match band 0 byte for byte; memcmp also
// compares NaN results, which == would not.
float mapOne (float y)
{
    float values[kNumGainBands];

    for (auto& v : values)
        v = y;

    mapOutputToBandGains (values);

    for (int k = 1; k < kNumGainBands; ++k)
        EXPECT_EQ (std::memcmp (&values[k], &values[0], sizeof (float)), 0) << "band " << k;

    return values[0];
}

float snrOf (float y)
{
    // For y 0.5 the argument is 0, so the result is exactly 5 dB. For y 0.25, erfinv(-0.5) is
    // -0.476936, and 5 - 31.1127 × 0.476936 gives -9.8388 dB.
    return 5.0f + 22.0f * 1.4142135f * erfinv ((y + y) - 1.0f);
}
} // namespace

TEST (SnrGainMappingTest, GainCurveMatchesReferenceValues)
{
    struct Case
    {
        float snrDb;
        double gain;
    };

    const Case cases[] = {
        { -60.0f, 7.49306e-4 },
        { -40.0f, 7.49268e-3 },
        { -20.0f, 0.0745597 },
        { -10.0f, 0.226178 },
        { 0.0f, 0.557967 },
        { 5.0f, 0.763794 },
        { 6.9897f, 0.833812 },
        { 7.0f, 0.834135 },
        { 10.0f, 0.909093 },
        { 20.0f, 0.990099 },
        { 30.0f, 0.999001 },
        { 40.0f, 0.999900 },
    };

    // The tolerance is relative, 1e-5 of each expected gain, so the tiny gains at -60 dB are held
    // as tightly as the large ones.
    for (const auto& c : cases)
        EXPECT_NEAR (snrToGain (c.snrDb), c.gain, 1.0e-5 * c.gain) << c.snrDb << " dB";
}

TEST (SnrGainMappingTest, GainCurveMatchesDoublePrecisionFormulaAtEveryTablePoint)
{
    double maxRelativeError = 0.0;
    float previous = 0.0f;

    for (size_t i = 0; i < kGainTableSize; ++i)
    {
        // jmap spreads the table indices linearly from kGainTableMinDb at index 0 to
        // kGainTableMaxDb at the last index.
        const float snrDb = juce::jmap ((float) i, 0.0f, (float) (kGainTableSize - 1), kGainTableMinDb, kGainTableMaxDb);
        const float gain = snrToGain (snrDb);
        const double reference = referenceGain (snrDb);
        maxRelativeError = std::max (maxRelativeError, std::abs (gain - reference) / reference);

        ASSERT_GT (gain, previous) << "the curve must rise strictly; point " << i;
        previous = gain;
    }

    EXPECT_LT (maxRelativeError, 1.0e-6);
}

TEST (SnrGainMappingTest, ExponentialIntegralNeedsNoExtendedRange)
{
    // Reference values from scipy.special.exp1. A double has neither the 64-bit significand nor
    // the exponent range of the x87 format; the evaluation must still end and agree wherever
    // e^-xi is representable, and give 0 beyond it.
    struct Case
    {
        double xi, e1;
    };

    const Case cases[] = {
        { 1.0e-6, 13.23829589306249 },
        { 0.5, 0.5597735947761608 },
        { 1.0, 0.21938393439552062 },
        { 4.999, 0.0011496439895612948 },
        { 5.0, 0.0011482955912753257 },
        { 5.001, 0.0011469488100968488 },
        { 10.0, 4.156968929685325e-06 },
        { 100.0, 3.683597761682032e-46 },
        { 700.0, 1.406518766234033e-307 },
    };

    for (const auto& c : cases)
    {
        // The long double result must agree to 1e-14 and the double result to 1e-11, both
        // relative.
        EXPECT_NEAR ((double) exponentialIntegralE1<long double> (c.xi), c.e1, 1.0e-14 * c.e1) << "xi " << c.xi;
        EXPECT_NEAR (exponentialIntegralE1<double> (c.xi), c.e1, 1.0e-11 * c.e1) << "xi " << c.xi;
    }

    // At xi 1e4, e^-xi underflows a double, so the result must be exactly 0, while long double's
    // wider exponent range still gives a positive value.
    EXPECT_EQ (exponentialIntegralE1<double> (1.0e4), 0.0);
    EXPECT_GT (exponentialIntegralE1<long double> (1.0e4L), 0.0L);
}

TEST (SnrGainMappingTest, ErfinvMatchesDoublePrecisionInverse)
{
    double maxError = 0.0;

    for (int i = -999; i <= 999; ++i)
    {
        const float t = (float) i / 1000.0f;
        const double reference = referenceErfinv (t);
        // On this grid from -0.999 to 0.999, the error is absolute where the inverse is below 1 in
        // size and relative above.
        maxError = std::max (maxError, std::abs (erfinv (t) - reference) / std::max (1.0, std::abs (reference)));
    }

    // Points close to ±1, where erfinv grows steeply, are checked with purely relative error.
    for (float t : { 0.9989f, 0.99999f, -0.9999999f })
        maxError = std::max (maxError, std::abs (erfinv (t) - referenceErfinv (t)) / std::abs (referenceErfinv (t)));

    EXPECT_LT (maxError, 1.0e-6);
    EXPECT_EQ (erfinv (0.0f), 0.0f);
    EXPECT_EQ (erfinv (1.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ (erfinv (-1.0f), -std::numeric_limits<float>::infinity());
}

TEST (SnrGainMappingTest, NetworkOutputsMapToReferenceSnrsAndGains)
{
    struct Case
    {
        float y;
        double snrDb, gain;
    };

    const Case cases[] = {
        { 0.5f, 5.0, 0.763794 },
        { 0.25f, -9.83877, 0.230039 },
        { 0.75f, 19.8388, 0.989728 },
        { 0.1f, -23.1941, 0.0517506 },
        { 0.9f, 33.1941, 0.999521 },
    };

    for (const auto& c : cases)
    {
        EXPECT_NEAR (snrOf (c.y), c.snrDb, 1.0e-5 * std::max (1.0, std::abs (c.snrDb))) << "y " << c.y;
        EXPECT_NEAR (mapOne (c.y), c.gain, 1.0e-5 * c.gain) << "y " << c.y;
    }

    EXPECT_EQ (snrOf (0.5f), 5.0f);
}

TEST (SnrGainMappingTest, EdgeValuesOfTheMapping)
{
    // topGain is the table value at the top of its range; y of 1, values at or above 40 dB, and
    // NaN must all map to exactly this gain.
    const float topGain = getSnrGainTable().processSample (kGainTableMaxDb);
    EXPECT_NEAR (topGain, 0.999900, 1.0e-6);

    struct Case
    {
        const char* what;
        float y;
        float lowest, highest;
    };

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        { "y = 0 (SNR -inf)", 0.0f, 0.0f, 0.0f },
        { "below the -60 dB step", 0.00155f, 0.0f, 0.0f },
        { "just above the -60 dB step", 0.00158f, 7.49e-4f, 7.6e-4f },
        { "at and above 40 dB", 0.945f, topGain, topGain },
        { "tail polynomial, high", 0.9999f, topGain, topGain },
        { "tail polynomial, low", 0.0001f, 0.0f, 0.0f },
        { "y = 1 (SNR +inf)", 1.0f, topGain, topGain },
        { "NaN leaves the band unreduced", nan, topGain, topGain },
    };

    for (const auto& c : cases)
    {
        const float gain = mapOne (c.y);
        EXPECT_GE (gain, c.lowest) << c.what;
        EXPECT_LE (gain, c.highest) << c.what;
    }

    EXPECT_EQ (snrOf (1.0f), std::numeric_limits<float>::infinity());
    EXPECT_EQ (snrOf (0.0f), -std::numeric_limits<float>::infinity());
}

TEST (SnrGainMappingTest, BandsAreMappedIndependently)
{
    float values[kNumGainBands];

    for (int k = 0; k < kNumGainBands; ++k)
        values[k] = (float) k / (float) (kNumGainBands - 1);

    // NaN in one band must not disturb the others; it is expected to map like y 1, which gives the
    // top gain.
    values[17] = std::numeric_limits<float>::quiet_NaN();
    float expected[kNumGainBands];

    for (int k = 0; k < kNumGainBands; ++k)
        expected[k] = mapOne (k == 17 ? 1.0f : values[k]);

    mapOutputToBandGains (values);

    for (int k = 0; k < kNumGainBands; ++k)
    {
        EXPECT_EQ (values[k], expected[k]) << "band " << k;
        EXPECT_GE (values[k], 0.0f);
        // Every gain, including the top one, stays in [0, 1).
        EXPECT_LT (values[k], 1.0f);
    }
}
