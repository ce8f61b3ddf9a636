#include "engine/FilterProcessor.h"

#include "engine/PluginParameters.h"
#include "engine/SnrGainMapping.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float kDefaultSensitivity = 50.0f;
constexpr float kFeatureFloorLog = -14.0f;
constexpr int kTopBandsFirstBin = 318;
constexpr int kNumTopBins = kNumMaskBins - kTopBandsFirstBin;

// The processor always wires the three parameters; a filter driven on its own (tests, tools) runs
// with the parameters' defaults instead of dereferencing null. A host that sends NaN as a
// parameter value gets the default too: NaN in the mask would turn the whole output into NaN.
float loadOr (const std::atomic<float>* value, float fallback) noexcept
{
    const auto v = value != nullptr ? value->load() : fallback;
    return std::isnan (v) ? fallback : v;
}
} // namespace

FilterProcessor::FilterProcessor()
    : networkFactory ([] { return std::make_unique<DereverbNetwork>(); })
{
}

FilterProcessor::~FilterProcessor() = default;

void FilterProcessor::prepareFilter (double newSampleRate, int fftSize, int numInputChannels, int maxBlockSize)
{
    prepare (fftSize, 0.5f, numInputChannels, maxBlockSize);

    features.resize (kNumFeatureBands);
    mask.resize (kNumMaskBins);
    meanSpectrum.resize (kNumMaskBins);
    differenceSpectrum.resize (kNumMaskBins);

    sampleRate = newSampleRate;
    numBins = fftSize / 2 + 1;

    // The shared gain table is built on first use; that must not be the first frame on the audio thread.
    getSnrGainTable();

    auto newNetwork = networkFactory();
    network.swap (newNetwork);
    newNetwork.reset();

    if (network != nullptr)
        network->reset();

    passThrough = false;
}

float FilterProcessor::sensitivityExponent (float sensitivity) noexcept
{
    // The constants shape the curve over Sensitivity 0 to 100: 0.2 is the exponent it rises from
    // (reached at -50, just off the range), 3.8 + 0.2 = 4 the exponent at 100, and the power
    // 1 / 0.26 bends it so that the default of 50 gives about 1, the network's mask as it is.
    return 3.8f * std::exp (std::log ((sensitivity + 50.0f) / 150.0f) / 0.26f) + 0.2f;
}

void FilterProcessor::computeChannelMean (int row) noexcept
{
    const auto& frames = history->frames[(size_t) row];
    const auto channelCount = (float) frames.size();

    for (int k = 0; k < kNumMaskBins; ++k)
    {
        float sum = 0.0f;

        for (const auto& frame : frames)
            sum += frame.magnitude[(size_t) k];

        meanSpectrum[(size_t) k] = sum / channelCount;
    }
}

void FilterProcessor::processFrame()
{
    jassert (history != nullptr && history->frames[0][0].numBins >= kNumMaskBins);

    const int newestRow = history->current;
    computeChannelMean (newestRow);

    float total = 0.0f;

    for (int k = 0; k < kNumMaskBins; ++k)
        total += meanSpectrum[(size_t) k];

    if ((double) total < 1.0e-12)
        ++silentFrames;
    else
        silentFrames = 0;

    const bool gateClosed = silentFrames >= silenceLimit || network == nullptr;

    if (gateClosed)
    {
        silentFrames = std::min (silentFrames, silenceLimit);

        if (network != nullptr)
            network->reset();

        std::fill (mask.begin(), mask.end(), 1.0f);
    }
    else
    {
        std::fill (features.begin(), features.end(), 0.0f);

        for (int b = 0; b < kNumFeatureBands; ++b)
        {
            const int start = kBandStarts[(size_t) b];
            const int width = kBandWidths[(size_t) b];
            float sum = 0.0f;

            for (int k = start; k < start + width; ++k)
                sum += meanSpectrum[(size_t) k];

            const float bandMean = sum / (float) width;
            float logLevel = std::log (bandMean);

            if (! std::isfinite (logLevel) || logLevel < kFeatureFloorLog)
                logLevel = kFeatureFloorLog;

            features[(size_t) b] = (logLevel - kFeatureFloorLog) / -kFeatureFloorLog;
        }

        network->process (features.data());
        mapOutputToBandGains (network->output);

        // Shaped once per band rather than once per bin: every bin of a band has the band's gain.
        const float exponent = sensitivityExponent (loadOr (sensitivityValue, kDefaultSensitivity));

        for (int b = 0; b < kNumFeatureBands; ++b)
        {
            const float gain = std::pow (network->output[b], exponent);

            for (int k = kBandStarts[(size_t) b]; k < kBandStarts[(size_t) b + 1]; ++k)
                mask[(size_t) k] = gain;
        }
    }

    // DC carries no useful content for the listener and is removed unless a floor keeps it.
    mask[0] = 0.0f;

    const float maxReduction = loadOr (maxReductionValue, unlimitedReductionDb);

    if (maxReduction < unlimitedReductionDb)
    {
        const float floorGain = std::pow (10.0f, maxReduction / -20.0f);

        for (auto& value : mask)
            value = std::max (value, floorGain);
    }

    int delayedRow = history->current - resynthesisDelay;

    if (delayedRow < 0)
        delayedRow += historySize;

    auto& delayed = history->frames[(size_t) delayedRow];

    computeChannelMean (delayedRow);

    if (uiContext != nullptr)
        uiContext->inputSpectrum.push (meanSpectrum.data());

    std::copy (meanSpectrum.begin(), meanSpectrum.end(), differenceSpectrum.begin());

    if (uiContext != nullptr)
        uiContext->gainMask.push (mask.data());

    float energy = 0.0f;

    for (const auto& frame : delayed)
        for (int k = 0; k < kNumMaskBins; ++k)
            energy += frame.magnitude[(size_t) k] * frame.magnitude[(size_t) k];

    if (uiContext != nullptr)
        uiContext->frameLevel.store (energy / (float) delayed.size());

    const bool apply = loadOr (bypassValue, 0.0f) < 0.5f && ! passThrough;

    if (apply)
    {
        float topSum = 0.0f;

        for (int k = kTopBandsFirstBin; k < kNumMaskBins; ++k)
            topSum += mask[(size_t) k];

        const float topMean = topSum / (float) kNumTopBins;
        const float topGain = topMean * topMean;

        for (auto& frame : delayed)
        {
            for (int k = 0; k < kNumMaskBins; ++k)
                frame.magnitude[(size_t) k] *= mask[(size_t) k];

            for (int k = kNumMaskBins; k < frame.numBins; ++k)
                frame.magnitude[(size_t) k] *= topGain;
        }
    }

    computeChannelMean (delayedRow);

    if (uiContext != nullptr)
        uiContext->outputSpectrum.push (meanSpectrum.data());

    for (int k = 0; k < kNumMaskBins; ++k)
        differenceSpectrum[(size_t) k] -= meanSpectrum[(size_t) k];

    if (uiContext != nullptr)
        uiContext->removedSpectrum.push (differenceSpectrum.data());
}
