#pragma once

#include "engine/STFTProcessor.h"
#include "engine/UIContext.h"
#include "network/DereverbNetwork.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

/** Band layout of the network's features: bins 0 to 333 in 128 bands of 1, 2, 4 and 8 bins. */
constexpr int kNumFeatureBands = 128;
constexpr int kNumMaskBins = 334;
constexpr int kSilenceLimitFrames = 3;

constexpr int bandWidthFor (int band) noexcept
{
    return band < 70 ? 1 : (band < 90 ? 2 : (band < 110 ? 4 : 8));
}

constexpr std::array<int, kNumFeatureBands> makeBandWidths() noexcept
{
    std::array<int, kNumFeatureBands> widths {};

    for (int b = 0; b < kNumFeatureBands; ++b)
        widths[(size_t) b] = bandWidthFor (b);

    return widths;
}

constexpr std::array<int, kNumFeatureBands + 1> makeBandStarts() noexcept
{
    std::array<int, kNumFeatureBands + 1> starts {};

    for (int b = 0; b < kNumFeatureBands; ++b)
        starts[(size_t) b + 1] = starts[(size_t) b] + bandWidthFor (b);

    return starts;
}

constexpr std::array<int, kNumFeatureBands> kBandWidths = makeBandWidths();
/** First bin of each band; the last entry is one past the last band (kNumMaskBins). */
constexpr std::array<int, kNumFeatureBands + 1> kBandStarts = makeBandStarts();

static_assert (kBandStarts[kNumFeatureBands] == kNumMaskBins, "the bands must cover bins 0 to 333");

/** The per-frame dereverberation filter on top of the STFT engine: silence gate, band features,
    network, gain mask shaped by sensitivity and maximum reduction (dB), applied three hops back,
    and the display hand-off. prepareFilter allocates (message thread); processFrame runs on the
    audio thread without locks or allocations of its own. */
class FilterProcessor : public STFTProcessor<float>
{
public:
    FilterProcessor();
    ~FilterProcessor() override;

    /** Prepares the engine and the filter's buffers for a sample rate (Hz) and frame size, builds a
        fresh network through networkFactory and resets it. The network stays as it was if building
        the new one throws. */
    void prepareFilter (double newSampleRate, int fftSize, int numInputChannels, int maxBlockSize);

    void processFrame() override;

    /** The power the gain mask is raised to for a Sensitivity setting (0 to 100): about 0.26 at 0,
        1 at the default of 50, 4 at 100. Pure; any thread. */
    static float sensitivityExponent (float sensitivity) noexcept;

    std::atomic<float>* sensitivityValue = nullptr;
    std::atomic<float>* maxReductionValue = nullptr;
    std::atomic<float>* bypassValue = nullptr;
    bool passThrough = false;
    std::unique_ptr<DereverbNetwork> network;
    std::vector<float> meanSpectrum;
    std::vector<float> differenceSpectrum;
    std::vector<float> features;
    std::vector<float> mask;
    UIContext* uiContext = nullptr;
    int silentFrames = 10;
    int silenceLimit = kSilenceLimitFrames;
    double sampleRate = 48000.0;
    int numBins = 1025;

    /** Builds the network for each preparation; by default from the embedded weights. */
    std::function<std::unique_ptr<DereverbNetwork>()> networkFactory;

private:
    void computeChannelMean (int row) noexcept;

    JUCE_DECLARE_NON_COPYABLE (FilterProcessor)
};
