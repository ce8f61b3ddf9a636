#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

// Mapping from the network's per-band outputs (cumulative probabilities in [0, 1]) to a band SNR
// in dB and then to a spectral gain in [0, 1). The gain table is built once (message thread);
// mapOutputToBandGains is real-time safe (audio thread, no allocation, no locks).

constexpr int kNumGainBands = 128;

constexpr std::array<float, kNumGainBands> makeUniformBandConstant (float value) noexcept
{
    std::array<float, kNumGainBands> values {};

    for (auto& v : values)
        v = value;

    return values;
}

// Per-band normal model of the SNR: SNR (dB) = offset + scale * Phi^-1 (y).
constexpr std::array<float, kNumGainBands> kSnrOffsetDb = makeUniformBandConstant (5.0f);
constexpr std::array<float, kNumGainBands> kSnrScaleDb = makeUniformBandConstant (22.0f);

constexpr float kGainTableMinDb = -60.0f;
constexpr float kGainTableMaxDb = 40.0f;
constexpr std::size_t kGainTableSize = 4096;

/** Single-precision inverse error function for -1 <= t <= 1 (+-inf at +-1). */
float erfinv (float t) noexcept;

/** Exponential integral E1 (xi) = integral from xi to infinity of e^-t / t dt, for xi > 0.
    Real is the evaluation type; the iteration count is bounded, so the loops end for any type.
    Instantiated for double and long double. */
template <typename Real>
Real exponentialIntegralE1 (Real xi) noexcept;

/** Log-spectral-amplitude gain for an a-priori SNR in dB (table builder; not for the audio thread). */
float snrToGain (float snrDb);

/** The shared gain table of snrToGain over [kGainTableMinDb, kGainTableMaxDb], built on first use. */
juce::dsp::LookupTableTransform<float>& getSnrGainTable();

/** Rewrites kNumGainBands network outputs in place: first into band SNRs in dB, then into gains. */
void mapOutputToBandGains (float* values) noexcept;
