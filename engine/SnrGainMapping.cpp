#include "engine/SnrGainMapping.h"

#include <algorithm>

namespace
{
// Generous: the widest-range cases need 35 series terms or 30 continued-fraction steps. The bound
// only matters on a platform whose evaluation type lacks the precision or range assumed here.
constexpr int kMaxE1Iterations = 1000;

constexpr float kSqrt2 = 1.4142135f;
} // namespace

float erfinv (float t) noexcept
{
    const float w = std::log (std::fma (t, -t, 1.0f));
    float p;

    if (std::fabs (w) > 6.125f)
    {
        p = std::fma (w, 3.0369757e-10f, 2.932431e-8f);
        p = std::fma (p, w, 1.2215033e-6f);
        p = std::fma (p, w, 2.8410896e-5f);
        p = std::fma (p, w, 0.00039355297f);
        p = std::fma (p, w, 0.0030269881f);
        p = std::fma (p, w, 0.004831858f);
        p = std::fma (p, w, -0.26464614f);
        p = std::fma (p, w, 0.8400165f);
    }
    else
    {
        p = std::fma (w, 5.4387783e-9f, 1.4328545e-7f);
        p = std::fma (p, w, 1.2277479e-6f);
        p = std::fma (p, w, 1.12963626e-7f);
        p = std::fma (p, w, -5.6153076e-5f);
        p = std::fma (p, w, -0.00014769763f);
        p = std::fma (p, w, 0.0023146868f);
        p = std::fma (p, w, 0.011539258f);
        p = std::fma (p, w, -0.23201548f);
        p = std::fma (p, w, 0.8862269f);
    }

    return t * p;
}

template <typename Real>
Real exponentialIntegralE1 (Real xi) noexcept
{
    const Real epsilon = Real (10) * std::numeric_limits<Real>::epsilon();
    const Real eulerGamma = static_cast<Real> (0.57721566490153286061L);

    if (xi <= Real (5))
    {
        Real sum = xi, power = xi, factorial = 1, harmonic = 1, n = 1;

        for (int i = 0; i < kMaxE1Iterations; ++i)
        {
            const Real previous = sum;
            n += 1;
            power *= xi;
            factorial *= n;
            harmonic += Real (1) / n;
            sum += (power * harmonic) / factorial;

            if (std::abs (sum - previous) <= epsilon * std::abs (previous))
                break;
        }

        return std::exp (-xi) * sum - (eulerGamma + std::log (xi));
    }

    // The continued fraction is run on e^xi * E1 and scaled back at the end: at 40 dB e^-xi is
    // about 1e-4343, which only an 80-bit long double can hold. Run unscaled in a narrower type
    // the convergents underflow to zero and the stop test below is never met.
    Real aPrevious = 1, aCurrent = 0, bPrevious = 0, bCurrent = 1;
    Real b = xi + Real (1);
    Real aNew = 1, bNew = b;

    for (int j = 1; j <= kMaxE1Iterations; ++j)
    {
        if (std::abs (aNew * bCurrent - aCurrent * bNew) <= epsilon * std::abs (aCurrent * bNew))
            break;

        if (std::abs (bNew) > Real (1))
        {
            aPrevious = aCurrent / bNew;
            aCurrent = aNew / bNew;
            bPrevious = bCurrent / bNew;
            bCurrent = 1;
        }
        else
        {
            aPrevious = aCurrent;
            aCurrent = aNew;
            bPrevious = bCurrent;
            bCurrent = bNew;
        }

        const Real a = -Real (j) * Real (j);
        b += Real (2);
        aNew = b * aCurrent + a * aPrevious;
        bNew = b * bCurrent + a * bPrevious;
    }

    return std::exp (-xi) * (aNew / bNew);
}

template double exponentialIntegralE1<double> (double) noexcept;
template long double exponentialIntegralE1<long double> (long double) noexcept;

float snrToGain (float snrDb)
{
    const float xi = std::max (std::pow (10.0f, snrDb / 10.0f), 1.0e-12f);
    const auto e1 = static_cast<float> (exponentialIntegralE1<long double> (static_cast<long double> (xi)));
    return std::exp (e1 / 2.0f) * (xi / (1.0f + xi));
}

juce::dsp::LookupTableTransform<float>& getSnrGainTable()
{
    static juce::dsp::LookupTableTransform<float> table { snrToGain, kGainTableMinDb, kGainTableMaxDb, kGainTableSize };
    return table;
}

void mapOutputToBandGains (float* values) noexcept
{
    for (int k = 0; k < kNumGainBands; ++k)
    {
        const float t = (values[k] + values[k]) - 1.0f;
        const float scale = kSnrScaleDb[(size_t) k] * kSqrt2;
        const float product = scale * erfinv (t);
        values[k] = product + kSnrOffsetDb[(size_t) k];
    }

    const auto& table = getSnrGainTable();

    for (int k = 0; k < kNumGainBands; ++k)
    {
        const float snr = values[k];

        if (snr <= kGainTableMinDb)
        {
            values[k] = 0.0f;
            continue;
        }

        // A NaN output says nothing about the band; converting it to a table index would be
        // undefined, so the band is left unreduced, as for a saturated "clean" output (y = 1).
        values[k] = table.processSample (std::isnan (snr) ? kGainTableMaxDb : snr);
    }
}
