// Per-frame filter: silence gate, band features, mask shaping and application, bypass, display
// hand-off and real-time allocation behaviour. The network is built from synthetic weight texts
// whose outputs are known: with every tap at zero the output is the sigmoid of the output bias.
#include "engine/FilterProcessor.h"
#include "engine/PluginParameters.h"
#include "engine/SnrGainMapping.h"

#include "AllocationCounter.h"
#include "network/NetworkTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
/** The 424 weight arrays of the network in text order (taps, then bias, for each layer), all zero. */
struct SyntheticWeights
{
    // Creates one zero-filled vector per weight text, sized by WeightLayout::textValueCount. A
    // test therefore sets only the values it needs, and every other tap and bias stays zero.
    SyntheticWeights()
    {
        for (int t = 0; t < WeightLayout::numTexts; ++t)
            texts.emplace_back ((size_t) WeightLayout::textValueCount (t), 0.0f);
    }

    // Texts come in taps-then-bias pairs per layer, so layer L's taps are text 2L and its bias is
    // text 2L + 1.
    static constexpr int outDenseTaps = 2 * WeightLayout::outDenseLayer;
    static constexpr int outDenseBias = outDenseTaps + 1;
    // Index of the taps text of the first layer in the given block. Blocks start at
    // firstBlockLayer and span layersPerBlock layers each, with two texts per layer.
    static int blockText (int block) { return 2 * (WeightLayout::firstBlockLayer + WeightLayout::layersPerBlock * block); }

    std::vector<std::string> encode() const
    {
        return networktest::encodeAll (texts);
    }

    std::vector<std::vector<float>> texts;
};

// Inverse of the sigmoid. A bias of logit (y) makes an all-zero network output exactly y: logit
// (0.5) = 0 and logit (0.9) ≈ 2.197. The result is infinite at y = 0 or 1.
float logit (float y)
{
    return std::log (y / (1.0f - y));
}

/** Network whose output for band k is the sigmoid of biases[k], whatever the features. */
std::vector<std::string> constantNetworkTexts (const std::vector<float>& biases)
{
    // Only the output layer's bias is set. All taps are zero, so band k outputs sigmoid
    // (biases[k]) whatever the features.
    SyntheticWeights weights;
    weights.texts[SyntheticWeights::outDenseBias] = biases;
    return weights.encode();
}

/** Network with memory: every output is sigmoid (0) = 0.5 on the first frame after a reset and about
    sigmoid (3.8) from the second frame on. Block 0, branch 0 feeds a fixed pattern through a time
    convolution that only looks one frame back; the projection and the output layer carry it out. */
std::vector<std::string> statefulNetworkTexts()
{
    SyntheticWeights weights;
    const int t = SyntheticWeights::blockText (0);

    // Text t + 1 is the bias of the block's first dense layer. Alternating +1 and -1 gives a
    // pattern that does not depend on the input features.
    auto& inDenseBias = weights.texts[(size_t) t + 1];

    for (size_t c = 0; c < inDenseBias.size(); ++c)
        inDenseBias[c] = (c % 2 == 0) ? 1.0f : -1.0f;

    // Kernel-3 layout: value (c * Cin + r) * 3 + k weights the input 2 - k frames back.
    auto& timeTaps = weights.texts[(size_t) t + 2];

    // Only k = 1 is set, and only on the diagonal. Channel c therefore passes on its own value
    // from one frame back, and nothing from the current frame or from two frames back contributes.
    for (int c = 0; c < 32; ++c)
        timeTaps[(size_t) ((c * 32 + c) * 3 + 1)] = 1.0f;

    weights.texts[(size_t) t + 32][0] = 1.0f; // projection: input channel 0 -> output channel 0

    auto& outTaps = weights.texts[SyntheticWeights::outDenseTaps];

    // Taps are stepped in rows of 192 values, so c * 192 is hidden channel 0 of output c. All 128
    // outputs then get weight 1 from that channel alone.
    for (int c = 0; c < 128; ++c)
        outTaps[(size_t) (c * 192)] = 1.0f; // output layer: hidden channel 0 -> every band

    return weights.encode();
}

float sigmoid (float x)
{
    return 1.0f / (1.0f + std::exp (-x));
}

// Fills all kNumGainBands with y and maps them through mapOutputToBandGains. The input is flat, so
// band 0 stands for all bands. The tests compare the filter's mask against this value.
float gainFor (float y)
{
    float values[kNumGainBands];

    for (auto& v : values)
        v = y;

    mapOutputToBandGains (values);
    return values[0];
}

// Written into the network output before each frame. Reading it back means processFrame skipped
// the network, because a real output is a sigmoid in (0, 1).
constexpr float kNotRun = -1.0f;

class FilterProcessorTest : public ::testing::Test
{
protected:
    // Wires the filter to this fixture's UI context and atomic parameters and gives it a factory
    // that builds a network from texts. It then prepares the filter at 48 kHz with 512-sample
    // blocks, followed by 10-slot spectrum rings and a 5-slot mask ring.
    void prepare (std::vector<std::string> texts, int fftSize = 2048, int numChannels = 1)
    {
        filter.uiContext = &ui;
        filter.sensitivityValue = &sensitivity;
        filter.maxReductionValue = &maxReduction;
        filter.bypassValue = &bypass;
        // texts is captured by value, so the stored factory still holds its own copy after this
        // call returns.
        filter.networkFactory = [texts] { return std::make_unique<DereverbNetwork> (texts); };
        filter.prepareFilter (48000.0, fftSize, numChannels, 512);

        for (auto* fifo : { &ui.inputSpectrum, &ui.outputSpectrum, &ui.removedSpectrum })
            fifo->prepare (10);

        ui.gainMask.prepare (5);
    }

    // The row resynthesisDelay frames before current. historySize is added so the modulo never
    // sees a negative number: current 1, delay 3 and size 8 give (1 - 3 + 8) % 8 = 6.
    int delayedRow() const
    {
        const auto& h = *filter.history;
        return (h.current - filter.resynthesisDelay + filter.historySize) % filter.historySize;
    }

    /** Advances the history like the engine, fills the newest frame with a flat level, gives the
        delayed frame a known spectrum and runs the filter once. Returns network output 0, or kNotRun
        when the network was skipped. */
    float runFrame (float level)
    {
        auto& h = *filter.history;
        h.current = (h.current + 1) % filter.historySize;

        for (auto& frame : h.frames[(size_t) h.current])
            std::fill (frame.magnitude.begin(), frame.magnitude.end(), level);

        // The delayed row is written after the newest frame, so its known spectrum is what
        // processFrame masks and what the tests compare against delayedMagnitude.
        auto& delayed = h.frames[(size_t) delayedRow()];

        for (size_t c = 0; c < delayed.size(); ++c)
            for (int k = 0; k < delayed[c].numBins; ++k)
                delayed[c].magnitude[(size_t) k] = delayedMagnitude ((int) c, k);

        // Prefilling every output with kNotRun lets the return value show whether the network ran
        // for this frame.
        for (auto& v : filter.network->output)
            v = kNotRun;

        filter.processFrame();
        return filter.network->output[0];
    }

    // Known per-bin spectrum: channel 1 is twice channel 0, and bins cycle through 97 steps from
    // 0.5 to 0.596, so no bin is zero.
    static float delayedMagnitude (int channel, int bin)
    {
        return (float) (channel + 1) * (0.5f + 0.001f * (float) (bin % 97));
    }

    // Records a failure without aborting if the ring was empty; the frame is then returned all
    // zeros.
    static std::vector<float> pop (SpectrumDisplayFifo& fifo)
    {
        std::vector<float> frame (SpectrumDisplayFifo::frameLength);
        EXPECT_TRUE (fifo.pop (frame.data()));
        return frame;
    }

    UIContext ui;
    // The filter reads these through the pointers set in prepare. They start at sensitivity 50,
    // unlimited reduction and bypass off.
    std::atomic<float> sensitivity { 50.0f }, maxReduction { unlimitedReductionDb }, bypass { 0.0f };
    FilterProcessor filter;
};
} // namespace

TEST_F (FilterProcessorTest, PreparationBuildsTheNetworkThroughTheFactory)
{
    int builds = 0;
    const auto texts = constantNetworkTexts (std::vector<float> (128, 0.0f));
    // Counting factory calls shows that prepareFilter builds exactly one network.
    filter.networkFactory = [&] { ++builds; return std::make_unique<DereverbNetwork> (texts); };
    // Preset state: after preparation the checks below expect passThrough cleared and silentFrames
    // at 1.
    filter.passThrough = true;
    filter.silentFrames = 1;
    filter.prepareFilter (96000.0, 4096, 2, 256);

    EXPECT_EQ (builds, 1);
    ASSERT_NE (filter.network, nullptr);
    EXPECT_EQ (filter.sampleRate, 96000.0);
    // 4096-point frames give 4096 / 2 + 1 = 2049 bins.
    EXPECT_EQ (filter.numBins, 2049);
    EXPECT_EQ (filter.numChannels, 2);
    EXPECT_FALSE (filter.passThrough);
    EXPECT_EQ (filter.silentFrames, 1);

    const auto* first = filter.network.get();
    // A throwing factory must pass its exception out and leave the network built earlier in place.
    filter.networkFactory = []() -> std::unique_ptr<DereverbNetwork> { throw std::bad_alloc(); };
    EXPECT_THROW (filter.prepareFilter (48000.0, 2048, 1, 256), std::bad_alloc);
    EXPECT_EQ (filter.network.get(), first);
}

TEST_F (FilterProcessorTest, SilenceGateClosesOnTheThirdSilentFrameAndOneLoudFrameReopensIt)
{
    prepare (statefulNetworkTexts());
    // The stateful network outputs 0.5 on the first frame after a reset and sigmoid (3.8) after
    // that. A gain gap of more than 0.1 lets each step tell a freshly reset network from a warm
    // one.
    const float cold = gainFor (0.5f);
    const float warm = gainFor (sigmoid (3.8f));
    ASSERT_GT (warm - cold, 0.1f);

    struct Step
    {
        const char* what;
        float level;
        enum
        {
            notRun,
            cold,
            warm
        } network;
        int silentFrames;
    };

    // Each step gives the level of the newest frame, whether the network should run cold, warm or
    // not at all, and the silentFrames count expected afterwards. The count stops at 3 while the
    // gate is closed, and any loud frame resets it to 0; even 1e-6 counts as loud.
    const Step steps[] = {
        { "silent from the start: the gate starts closed", 0.0f, Step::notRun, 3 },
        { "still silent", 0.0f, Step::notRun, 3 },
        { "first loud frame: network from cleared state", 0.1f, Step::cold, 0 },
        { "second loud frame", 0.1f, Step::warm, 0 },
        { "first silent frame still runs the network", 0.0f, Step::warm, 1 },
        { "second silent frame still runs the network", 0.0f, Step::warm, 2 },
        { "third silent frame closes the gate and resets", 0.0f, Step::notRun, 3 },
        { "one loud frame reopens it from cleared state", 1.0e-6f, Step::cold, 0 },
        { "and the network keeps its memory again", 1.0e-6f, Step::warm, 0 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        const float output = runFrame (step.level);
        EXPECT_EQ (filter.silentFrames, step.silentFrames);

        // With the gate closed, the mask is 0 at bin 0 and 1 everywhere else. The delayed frame
        // keeps its spectrum except for bin 0, which is zeroed.
        if (step.network == Step::notRun)
        {
            EXPECT_EQ (output, kNotRun);
            EXPECT_EQ (filter.mask[0], 0.0f);

            for (int k = 1; k < kNumMaskBins; ++k)
                ASSERT_EQ (filter.mask[(size_t) k], 1.0f) << "bin " << k;

            const auto& delayed = filter.history->frames[(size_t) delayedRow()][0];
            EXPECT_EQ (delayed.magnitude[0], 0.0f);

            for (int k = 1; k < delayed.numBins; ++k)
                ASSERT_EQ (delayed.magnitude[(size_t) k], delayedMagnitude (0, k)) << "bin " << k;
        }
        else
        {
            EXPECT_NEAR (output, step.network == Step::cold ? cold : warm, 1.0e-5f);
        }
    }
}

TEST_F (FilterProcessorTest, SilenceThresholdIsOnTheSumOfTheMeanSpectrum)
{
    prepare (constantNetworkTexts (std::vector<float> (128, 0.0f)));

    // 334 bins at 3e-15 sum to 1.0e-12 within rounding; the sum must stay below 1e-12 for silence.
    struct Case
    {
        float level;
        bool silent;
    };

    // The 3e-15 boundary falls between the second and third cases. A NaN level must not count as
    // silent.
    const Case cases[] = { { 1.0e-15f, true }, { 2.9e-15f, true }, { 3.1e-15f, false }, { std::numeric_limits<float>::quiet_NaN(), false } };

    for (const auto& c : cases)
    {
        // Reset before each case, so the count shows only this frame's verdict: 1 for silent, 0
        // for loud.
        filter.silentFrames = 0;
        runFrame (c.level);
        EXPECT_EQ (filter.silentFrames, c.silent ? 1 : 0) << "level " << c.level;
    }
}

TEST_F (FilterProcessorTest, BandFeaturesAreLogCompressedBandMeans)
{
    prepare (constantNetworkTexts (std::vector<float> (128, 0.0f)));

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();

    struct Case
    {
        float level;
        double expected;
    };

    // The expected feature is (ln mean + 14) / 14, floored at 0. So 1e-3 gives (-6.9078 + 14) / 14
    // = 0.5066 and 10 gives (2.3026 + 14) / 14 = 1.1645. ln 1e-7 ≈ -16.1 lies below -14, so it
    // gives 0, and NaN and infinity give 0 as well.
    const Case cases[] = {
        { 0.0f, 0.0 },
        { 1.0e-7f, 0.0 },
        { 1.0e-6f, 0.0131778 },
        { 1.0e-3f, 0.5065889 },
        { 1.0f, 1.0 },
        { 10.0f, 1.1644704 },
        { nan, 0.0 },
        { inf, 0.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "band mean " << c.level);
        runFrame (1.0f); // keeps the gate open
        runFrame (c.level);

        for (int b = 0; b < kNumFeatureBands; ++b)
            ASSERT_NEAR (filter.features[(size_t) b], c.expected, 2.0e-6) << "band " << b;
    }

    // Band b averages its own bins only.
    runFrame (1.0f);
    // Skips runFrame to fill the newest frame with a ramp, bin k holding k + 1, so each band's
    // mean follows from its start and width.
    auto& h = *filter.history;
    h.current = (h.current + 1) % filter.historySize;
    auto& newest = h.frames[(size_t) h.current][0];

    for (int k = 0; k < newest.numBins; ++k)
        newest.magnitude[(size_t) k] = (float) (k + 1);

    filter.processFrame();

    for (int b = 0; b < kNumFeatureBands; ++b)
    {
        const int start = kBandStarts[(size_t) b];
        const int width = kBandWidths[(size_t) b];
        // Mean of the values start + 1 through start + width; band 126, starting at 318 with width
        // 8, gives 322.5.
        const double mean = start + 1 + (width - 1) / 2.0;
        ASSERT_NEAR (filter.features[(size_t) b], (std::log (mean) + 14.0) / 14.0, 2.0e-6) << "band " << b;
    }

    // Bins 318 and 326 start the last two bands; the mask test splits its expected values at 318.
    EXPECT_EQ (kBandStarts[126], 318);
    EXPECT_EQ (kBandStarts[127], 326);
    EXPECT_EQ (kBandStarts[70], 70);
    EXPECT_EQ (kBandStarts[90], 110);
    EXPECT_EQ (kBandStarts[110], 190);
}

TEST_F (FilterProcessorTest, MaskIsShapedBySensitivityAndFloorAndAppliedToTheDelayedFrame)
{
    struct Case
    {
        float yLow, yTop, sensitivity, maxReduction;
        double exponent; // as listed for the sensitivity, to four decimals
        int fftSize, numChannels;
    };

    const Case cases[] = {
        { 0.5f, 0.5f, 50.0f, unlimitedReductionDb, 0.9989, 2048, 1 },
        { 0.5f, 0.5f, 100.0f, unlimitedReductionDb, 4.0, 2048, 2 },
        { 0.5f, 0.9f, 1.0f, unlimitedReductionDb, 0.2599, 1024, 1 },
        { 0.25f, 0.25f, 25.0f, unlimitedReductionDb, 0.4642, 8192, 2 },
        { 0.75f, 0.1f, 75.0f, unlimitedReductionDb, 2.0847, 2048, 2 },
        { 0.1f, 0.1f, 50.0f, 20.0f, 0.9989, 2048, 2 },
        { 0.1f, 0.9f, 75.0f, 6.0f, 2.0847, 4096, 1 },
        { 0.1f, 0.25f, 50.0f, 0.0f, 0.9989, 2048, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "y " << c.yLow << "/" << c.yTop << " sensitivity " << c.sensitivity
                                         << " reduction " << c.maxReduction << " N " << c.fftSize);
        // All bands output yLow except bands 126 and 127, which output yTop, so mask bins from 318
        // upward take the top gain.
        std::vector<float> biases (128, logit (c.yLow));
        biases[126] = biases[127] = logit (c.yTop);
        prepare (constantNetworkTexts (biases), c.fftSize, c.numChannels);
        sensitivity = c.sensitivity;
        maxReduction = c.maxReduction;

        runFrame (0.5f);

        const double p = FilterProcessor::sensitivityExponent (c.sensitivity);
        EXPECT_NEAR (p, c.exponent, 1.0e-4);
        // A reduction below unlimitedReductionDb sets a floor of 10^(-dB / 20): 20 dB gives 0.1, 6
        // dB about 0.501, and 0 dB gives 1, which leaves every bin unreduced. At unlimited the
        // floor is 0.
        const double floorGain = c.maxReduction < unlimitedReductionDb ? std::pow (10.0, c.maxReduction / -20.0) : 0.0;
        // Expected mask value: the band gain raised to the sensitivity exponent, then lifted to
        // the floor. The exponent is 4 at sensitivity 100 and about 0.26 at sensitivity 1.
        const double low = std::max (std::pow ((double) gainFor (sigmoid (biases[0])), p), floorGain);
        const double top = std::max (std::pow ((double) gainFor (sigmoid (biases[127])), p), floorGain);

        // Bin 0 takes the floor gain itself, which is 0 when reduction is unlimited.
        EXPECT_NEAR (filter.mask[0], floorGain, 1.0e-6);

        for (int k = 1; k < kNumMaskBins; ++k)
            ASSERT_NEAR (filter.mask[(size_t) k], k < 318 ? low : top, 2.0e-5 * (k < 318 ? low : top)) << "bin " << k;

        const auto& delayed = filter.history->frames[(size_t) delayedRow()];
        ASSERT_EQ ((int) delayed.size(), c.numChannels);

        for (int ch = 0; ch < c.numChannels; ++ch)
        {
            ASSERT_EQ (delayed[(size_t) ch].numBins, c.fftSize / 2 + 1);

            for (int k = 0; k < delayed[(size_t) ch].numBins; ++k)
            {
                // Above kNumMaskBins the expected gain is top * top.
                const double gain = k < kNumMaskBins ? filter.mask[(size_t) k] : top * top;
                // The tolerance is relative, with the gain floored at 1e-3 so that near-zero gains
                // still get a nonzero bound.
                ASSERT_NEAR (delayed[(size_t) ch].magnitude[(size_t) k], delayedMagnitude (ch, k) * gain,
                             1.0e-5 * delayedMagnitude (ch, k) * std::max (gain, 1.0e-3))
                    << "channel " << ch << " bin " << k;
            }
        }

        // The mask sent to the display is exactly the shaped mask the filter applied.
        EXPECT_EQ (pop (ui.gainMask), filter.mask);
    }
}

TEST_F (FilterProcessorTest, BypassAndPassThroughLeaveTheFrameUnchangedButFeedTheDisplays)
{
    struct Case
    {
        const char* what;
        float bypassValue;
        bool passThrough;
        bool applied;
    };

    // A bypass value of 0.5 already counts as bypassed.
    const Case cases[] = {
        { "active", 0.0f, false, true },
        { "bypass parameter on", 1.0f, false, false },
        { "bypass parameter at 0.5", 0.5f, false, false },
        { "pass-through block", 0.0f, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        prepare (constantNetworkTexts (std::vector<float> (128, logit (0.1f))), 2048, 2);
        bypass = c.bypassValue;
        filter.passThrough = c.passThrough;

        const float output = runFrame (0.5f);
        EXPECT_NE (output, kNotRun) << "the network keeps running";

        const auto input = pop (ui.inputSpectrum);
        const auto shapedMask = pop (ui.gainMask);
        const auto outputSpectrum = pop (ui.outputSpectrum);
        const auto removed = pop (ui.removedSpectrum);
        // Even when nothing is applied, the displayed mask is the shaped one: the gain for 0.1
        // raised to the exponent at sensitivity 50.
        EXPECT_NEAR (shapedMask[5], std::pow (gainFor (0.1f), FilterProcessor::sensitivityExponent (50.0f)), 1.0e-5);

        const auto& delayed = filter.history->frames[(size_t) delayedRow()];
        float expectedLevel = 0.0f;

        for (int k = 0; k < kNumMaskBins; ++k)
        {
            // Display spectra are per-bin means over the two channels, and removed is input minus
            // output.
            const float before = (delayedMagnitude (0, k) + delayedMagnitude (1, k)) / 2.0f;
            ASSERT_FLOAT_EQ (input[(size_t) k], before) << "bin " << k;

            const float after = (delayed[0].magnitude[(size_t) k] + delayed[1].magnitude[(size_t) k]) / 2.0f;
            ASSERT_FLOAT_EQ (outputSpectrum[(size_t) k], after) << "bin " << k;
            ASSERT_FLOAT_EQ (removed[(size_t) k], input[(size_t) k] - outputSpectrum[(size_t) k]) << "bin " << k;

            if (! c.applied)
            {
                ASSERT_EQ (outputSpectrum[(size_t) k], input[(size_t) k]) << "bin " << k;
                ASSERT_EQ (removed[(size_t) k], 0.0f) << "bin " << k;
            }
            else
            {
                // With every band at output 0.1, the applied mask must bring each shown bin below
                // a tenth of its input.
                ASSERT_LT (outputSpectrum[(size_t) k], 0.1f * input[(size_t) k]) << "bin " << k;
            }

            // frameLevel is expected to be the summed squared magnitudes over the shown bins,
            // divided by the channel count and taken from the spectrum before masking.
            expectedLevel += delayedMagnitude (0, k) * delayedMagnitude (0, k) + delayedMagnitude (1, k) * delayedMagnitude (1, k);
        }

        EXPECT_NEAR (ui.frameLevel.load(), expectedLevel / 2.0f, 1.0e-4f * expectedLevel);

        if (! c.applied)
        {
            for (size_t ch = 0; ch < delayed.size(); ++ch)
                for (int k = 0; k < delayed[ch].numBins; ++k)
                    ASSERT_EQ (delayed[ch].magnitude[(size_t) k], delayedMagnitude ((int) ch, k)) << "bin " << k;
        }
    }
}

TEST_F (FilterProcessorTest, NaNNetworkOutputLeavesItsBandsUnreduced)
{
    std::vector<float> biases (128, logit (0.1f));
    // A NaN bias makes band 40 output NaN.
    biases[40] = std::numeric_limits<float>::quiet_NaN();
    prepare (constantNetworkTexts (biases));
    sensitivity = 100.0f;

    runFrame (0.5f);

    // An unreduced band takes the gain table's value at kGainTableMaxDb raised to 4, the exponent
    // at sensitivity 100.
    const float unreduced = std::pow (getSnrGainTable().processSample (kGainTableMaxDb), 4.0f);
    EXPECT_NEAR (filter.mask[40], unreduced, 1.0e-6f);

    for (int k = 1; k < kNumMaskBins; ++k)
    {
        ASSERT_FALSE (std::isnan (filter.mask[(size_t) k])) << "bin " << k;

        if (k != 40)
        {
            // Every other band, at output 0.1 with exponent 4, must fall below 0.01.
            ASSERT_LT (filter.mask[(size_t) k], 0.01f) << "bin " << k;
        }
    }
}

TEST_F (FilterProcessorTest, DisplaysOfTheFirstFramesAfterPreparationCarryZeros)
{
    prepare (constantNetworkTexts (std::vector<float> (128, 0.0f)));
    // A stale nonzero value shows that processFrame writes the level on each of these frames.
    ui.frameLevel = 123.0f;

    for (int frame = 0; frame < 3; ++frame)
    {
        auto& h = *filter.history;
        h.current = (h.current + 1) % filter.historySize;

        for (auto& f : h.frames[(size_t) h.current])
            std::fill (f.magnitude.begin(), f.magnitude.end(), 1.0f);

        // The delayed rows have not been filled since preparation, so the level and every display
        // value derived from them must read 0.
        filter.processFrame();
        EXPECT_EQ (ui.frameLevel.load(), 0.0f);

        for (auto* fifo : { &ui.inputSpectrum, &ui.outputSpectrum, &ui.removedSpectrum })
            for (auto v : pop (*fifo))
                ASSERT_EQ (v, 0.0f);
    }
}

TEST_F (FilterProcessorTest, RunningTheFilterDoesNotTouchTheHeap)
{
    {
        // The counter must see an ordinary allocation in this binary, or the zeros below mean nothing.
        // The pointer escapes, or Clang may drop the new/delete pair altogether.
        static std::vector<float>* volatile escaped = nullptr;
        ScopedAllocationCounter probeCounter;
        auto probe = std::make_unique<std::vector<float>> (16);
        escaped = probe.get();
        probe.reset();
        ASSERT_GE (probeCounter.getNumHeapCalls(), 2u);
    }

    constexpr int numChannels = 2;
    constexpr int blockSize = 480;

    // Sound, digital silence long enough to close the gate, sound again; bypass toggles half-way.
    constexpr int length = 96000;
    // Interleaved layout: sample i of channel c sits at i * numChannels + c.
    std::vector<float> input ((size_t) (length * numChannels));
    std::mt19937 generator (3);
    std::uniform_real_distribution<float> distribution (-0.5f, 0.5f);

    // Samples 30001 to 69999 are digital silence, about 0.83 s at 48 kHz.
    for (int i = 0; i < length; ++i)
        for (int c = 0; c < numChannels; ++c)
            input[(size_t) (i * numChannels + c)] = (i > 30000 && i < 70000) ? 0.0f : distribution (generator);

    for (int fftSize : { 1024, 2048, 8192 })
    {
        SCOPED_TRACE (testing::Message() << "N " << fftSize);
        prepare (statefulNetworkTexts(), fftSize, numChannels);

        auto& ring = *filter.output;
        const int capacity = (int) ring.frames.size();
        float checksum = 0.0f;
        int samplesWhileClosed = 0;

        // Counts the malloc family, so Eigen's own allocator is seen as well as operator new.
        ScopedAllocationCounter counter;

        for (int start = 0; start < length; start += blockSize)
        {
            // Bypass turns on for blocks starting after sample 48000, so both the active and the
            // bypassed paths run while allocations are counted.
            bypass = start > length / 2 ? 1.0f : 0.0f;

            for (int i = start; i < start + blockSize; ++i)
            {
                filter.pushSample (&input[(size_t) (i * numChannels)]);
                // silentFrames equal to silenceLimit marks a closed gate; counting such samples
                // proves the silent path ran.
                samplesWhileClosed += filter.silentFrames == filter.silenceLimit ? 1 : 0;
            }

            for (int i = 0; i < blockSize; ++i)
            {
                // Oldest unread slot is writeIndex minus available, wrapped into [0, capacity).
                // The double modulo handles a negative difference: write 2, available 5 and
                // capacity 8 give (-3 % 8 + 8) % 8 = 5.
                const int slot = ((ring.writeIndex - ring.available) % capacity + capacity) % capacity;
                // Summing the output keeps it in use and lets the finiteness check catch NaN or
                // infinity in the resynthesised signal.
                checksum += ring.frames[(size_t) slot][0];
                --ring.available;
            }
        }

        const auto allocations = counter.getNumAllocations();
        const auto deallocations = counter.getNumDeallocations();

        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (deallocations, 0u);
        EXPECT_TRUE (std::isfinite (checksum));
        EXPECT_GT (samplesWhileClosed, 0) << "the closed-gate path must have run too";
        // The input ends on sound, so the gate must be open again by the end.
        EXPECT_EQ (filter.silentFrames, 0);
    }
}
