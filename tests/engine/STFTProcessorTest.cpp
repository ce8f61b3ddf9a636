// STFT engine: delay and exactness of the resynthesis, forward spectrum against a naive DFT,
// channel handling, output ring balance and re-preparation.
#include "engine/STFTProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{
using Engine = STFTProcessor<float>;

constexpr double kPi = 3.14159265358979323846;

/** Drives an engine like the block processing does: push a block, then read as many frames. */
struct Driver
{
    // The driver keeps only a reference, so the engine must outlive it; the tests use a temporary
    // driver on an engine declared just above.
    explicit Driver (Engine& e) : engine (e) {}

    /** Pushes input (channel-major) and appends the frames read back to out (channel-major). */
    void process (const std::vector<std::vector<float>>& input, std::vector<std::vector<float>>& out, int blockSize)
    {
        // Every channel is read up to the length of channel 0, so all channels must be at least
        // that long, and an empty channel list would index past the end here.
        const int numChannels = (int) input.size();
        const int length = (int) input[0].size();
        out.resize ((size_t) numChannels);
        std::vector<float> frame ((size_t) numChannels);

        // The input is cut into blocks of blockSize with a shorter last block; for example 6144
        // samples in blocks of 512 give twelve full blocks.
        for (int start = 0; start < length; start += blockSize)
        {
            const int n = std::min (blockSize, length - start);

            for (int i = start; i < start + n; ++i)
            {
                for (int c = 0; c < numChannels; ++c)
                    frame[(size_t) c] = input[(size_t) c][(size_t) i];

                // One frame holds one sample per channel, so pushSample takes an interleaved array
                // of numChannels values.
                engine.pushSample (frame.data());
            }

            // The output ring is read directly through its frames, available and writeIndex
            // fields, the same way a block callback would drain it.
            auto& ring = *engine.output;
            const int capacity = (int) ring.frames.size();
            // The surplus is what the ring holds beyond the n frames this block is about to read;
            // the tests check its smallest and largest values and the peak fill.
            minSurplus = std::min (minSurplus, ring.available - n);
            maxSurplus = std::max (maxSurplus, ring.available - n);
            maxAvailable = std::max (maxAvailable, ring.available);
            // After n pushes the ring must hold at least n frames, or the block would run dry
            // partway through.
            EXPECT_GE (ring.available, n);

            for (int i = 0; i < n; ++i)
            {
                // The oldest unread frame sits available slots behind writeIndex. The double
                // modulo keeps the slot non-negative when that difference is negative: writeIndex
                // 100, available 300, capacity 3072 gives -200, then 2872.
                const int slot = ((ring.writeIndex - ring.available) % capacity + capacity) % capacity;

                for (int c = 0; c < numChannels; ++c)
                    out[(size_t) c].push_back (ring.frames[(size_t) slot][(size_t) c]);

                // Only available is decremented and writeIndex is left alone, so the next slot
                // computed above moves forward by one.
                --ring.available;
            }
        }
    }

    std::vector<float> processMono (const std::vector<float>& input, int blockSize)
    {
        std::vector<std::vector<float>> out;
        process ({ input }, out, blockSize);
        return out[0];
    }

    Engine& engine;
    // The extremes start far outside any reachable surplus so the first block sets them.
    int minSurplus = 1 << 30; // frames available beyond the block just pushed
    int maxSurplus = -(1 << 30);
    int maxAvailable = 0;
};

// A fixed seed makes each call reproducible, so two engines fed the same seed see identical
// signals.
std::vector<float> noise (int length, unsigned seed, float amplitude = 0.5f)
{
    std::mt19937 generator (seed);
    std::uniform_real_distribution<float> distribution (-amplitude, amplitude);
    std::vector<float> values ((size_t) length);

    for (auto& v : values)
        v = distribution (generator);

    return values;
}

/** Scales every magnitude of the frame about to be resynthesised. */
class ScalingEngine : public Engine
{
public:
    // Runs once per analysed frame and changes the row that resynthesisDelay rows behind the
    // newest, which is the row the test's output reflects.
    void processFrame() override
    {
        // One wrap by historySize brings a negative row back into the history ring.
        int row = history->current - resynthesisDelay;

        if (row < 0)
            row += historySize;

        // Each entry of the row is one channel's frame, so every channel is scaled by the same
        // gain.
        for (auto& frame : history->frames[(size_t) row])
            for (auto& m : frame.magnitude)
                m *= gain;
    }

    // The default gain of 1 leaves the frames unchanged.
    float gain = 1.0f;
};
} // namespace

class STFTProcessorDelayTest : public ::testing::TestWithParam<int>
{
};

TEST_P (STFTProcessorDelayTest, ImpulseComesOutExactlyTwoAndAHalfFramesLater)
{
    const int fftSize = GetParam();
    // Two and a half frames: 5120 samples at N 2048.
    const int delay = fftSize * 5 / 2;
    Engine engine;
    engine.prepare (fftSize, 0.5f, 1, 512);

    // One frame of samples past the delay lets the impulse come out and be followed by zeros.
    std::vector<float> input ((size_t) (delay + fftSize), 0.0f);
    input[0] = 1.0f;
    const auto out = Driver (engine).processMono (input, 512);

    // Nothing has been resynthesised yet during the first two frames, so these samples must be
    // exactly zero, not just small.
    for (int u = 0; u < 2 * fftSize; ++u)
        ASSERT_EQ (out[(size_t) u], 0.0f) << "sample " << u;

    for (int u = 0; u < (int) out.size(); ++u)
    {
        if (u == delay)
            EXPECT_NEAR (out[(size_t) u], 1.0f, 1.0e-5f);
        else
            ASSERT_NEAR (out[(size_t) u], 0.0f, 1.0e-6f) << "sample " << u;
    }
}

INSTANTIATE_TEST_SUITE_P (FrameSizes, STFTProcessorDelayTest, ::testing::Values (1024, 2048, 4096, 8192));

TEST (STFTProcessorTest, FirstTwoFramesOfOutputAreExactlyZeroAndSilenceStaysExact)
{
    Engine engine;
    engine.prepare (2048, 0.5f, 1, 256);
    const auto out = Driver (engine).processMono (noise (4 * 2048, 1), 256);

    for (int u = 0; u < 2 * 2048; ++u)
        ASSERT_EQ (out[(size_t) u], 0.0f) << "sample " << u;

    // With N 2048 the delay is 5120 = 2N + 1024, so this range ends where the delayed input starts
    // and may hold only rounding noise.
    for (int u = 2 * 2048; u < 2 * 2048 + 1024; ++u)
        ASSERT_NEAR (out[(size_t) u], 0.0f, 1.0e-6f) << "sample " << u;

    // An all-zero stereo input must give exact zeros throughout, with no rounding residue
    // anywhere.
    Engine silent;
    silent.prepare (1024, 0.5f, 2, 128);
    std::vector<std::vector<float>> zeros (2, std::vector<float> (8192, 0.0f)), silentOut;
    Driver (silent).process (zeros, silentOut, 128);

    for (const auto& channel : silentOut)
        for (auto v : channel)
            ASSERT_EQ (v, 0.0f);
}

TEST (STFTProcessorTest, SinePassesWithinSinglePrecisionError)
{
    constexpr int fftSize = 2048;
    constexpr int delay = fftSize * 5 / 2;
    std::vector<float> input (48000);

    for (size_t i = 0; i < input.size(); ++i)
        input[i] = (float) (0.8 * std::sin (2.0 * kPi * 997.0 * (double) i / 48000.0));

    Engine engine;
    engine.prepare (fftSize, 0.5f, 1, 480);
    const auto out = Driver (engine).processMono (input, 480);

    double maxError = 0.0;

    // Output sample u is compared with input u - delay, so the first delay samples are skipped.
    for (size_t u = delay; u < out.size(); ++u)
        maxError = std::max (maxError, std::abs ((double) out[u] - (double) input[u - delay]));

    EXPECT_LT (maxError, 2.0e-6);
}

TEST (STFTProcessorTest, ForwardSpectrumMatchesNaiveDoubleDft)
{
    constexpr int fftSize = 1024;
    const auto input = noise (2 * fftSize, 7);

    Engine engine;
    engine.prepare (fftSize, 0.5f, 1, 512);

    // Frame 2 is analysed on the push of sample 3N/2 and holds samples N/2 to 3N/2 - 1.
    for (int i = 0; i <= 3 * fftSize / 2; ++i)
        engine.pushSample (&input[(size_t) i]);

    // Periodic Hann with the square root taken; the engine's spectrum is expected to be scaled by
    // 2 over the window's sum.
    std::vector<double> window ((size_t) fftSize);
    double windowSum = 0.0;

    for (int i = 0; i < fftSize; ++i)
    {
        window[(size_t) i] = std::sqrt (0.5 - 0.5 * std::cos (2.0 * kPi * i / fftSize));
        windowSum += window[(size_t) i];
    }

    // The row at history->current is the frame analysed last; index 0 selects channel 0.
    const auto& frame = engine.history->frames[(size_t) engine.history->current][0];
    ASSERT_EQ (frame.numBins, fftSize / 2 + 1);

    double maxMagnitudeError = 0.0, maxPhaseError = 0.0, maxPhasorError = 0.0;

    for (int k = 0; k <= fftSize / 2; ++k)
    {
        std::complex<double> sum = 0.0;

        for (int n = 0; n < fftSize; ++n)
        {
            // The frame starts at input sample N/2, hence the offset into the input.
            const double x = (2.0 / windowSum) * input[(size_t) (fftSize / 2 + n)] * window[(size_t) n];
            sum += x * std::polar (1.0, -2.0 * kPi * (double) k * n / fftSize);
        }

        maxMagnitudeError = std::max (maxMagnitudeError, std::abs (std::abs (sum) - frame.magnitude[(size_t) k]));

        // Phase is compared only on bins with magnitude above 1e-3, since the angle of a near-zero
        // value carries no useful precision.
        if (std::abs (sum) > 1.0e-3)
        {
            const std::complex<double> phasor (frame.phasor[(size_t) k]);
            // std::remainder wraps the angle difference into [-pi, pi], so values near +pi and -pi
            // count as close.
            const double difference = std::remainder (std::arg (sum) - std::arg (phasor), 2.0 * kPi);
            maxPhaseError = std::max (maxPhaseError, std::abs (difference));
            // The stored phasor must have unit length, since magnitude is held separately.
            maxPhasorError = std::max (maxPhasorError, std::abs (std::abs (phasor) - 1.0));
        }
    }

    EXPECT_LT (maxMagnitudeError, 1.0e-6);
    EXPECT_LT (maxPhaseError, 1.0e-3);
    EXPECT_LT (maxPhasorError, 1.0e-6);
}

TEST (STFTProcessorTest, ProcessFrameScalingTheDelayedFrameScalesTheOutput)
{
    constexpr int fftSize = 1024;
    constexpr int delay = fftSize * 5 / 2;
    const auto input = noise (8 * fftSize, 3);

    ScalingEngine engine;
    engine.gain = 0.25f;
    engine.prepare (fftSize, 0.5f, 1, 256);
    const auto out = Driver (engine).processMono (input, 256);

    // An output of exactly a quarter of the delayed input shows that the row scaled in
    // processFrame is the one being resynthesised.
    for (size_t u = delay; u < out.size(); ++u)
        ASSERT_NEAR (out[u], 0.25f * input[u - delay], 1.0e-6f) << "sample " << u;
}

TEST (STFTProcessorTest, ChannelsAreProcessedIndependently)
{
    constexpr int fftSize = 2048;
    constexpr int delay = fftSize * 5 / 2;
    const auto left = noise (6 * fftSize, 11);
    // The right channel is five times quieter, so any leak from the left would show up against its
    // smaller values.
    const auto right = noise (6 * fftSize, 12, 0.1f);

    Engine stereo;
    stereo.prepare (fftSize, 0.5f, 2, 512);
    std::vector<std::vector<float>> out;
    Driver (stereo).process ({ left, right }, out, 512);

    Engine mono;
    mono.prepare (fftSize, 0.5f, 1, 512);
    const auto rightAlone = Driver (mono).processMono (right, 512);

    for (size_t u = delay; u < out[0].size(); ++u)
    {
        ASSERT_NEAR (out[0][u], left[u - delay], 1.0e-6f) << "sample " << u;
        ASSERT_NEAR (out[1][u], right[u - delay], 1.0e-6f) << "sample " << u;
    }

    // The right channel of the stereo engine must match a mono engine bit for bit, not just within
    // tolerance.
    for (size_t u = 0; u < out[1].size(); ++u)
        ASSERT_EQ (out[1][u], rightAlone[u]) << "sample " << u;

    Engine twin;
    twin.prepare (fftSize, 0.5f, 2, 512);
    std::vector<std::vector<float>> twinOut;
    Driver (twin).process ({ left, left }, twinOut, 512);
    EXPECT_EQ (twinOut[0], twinOut[1]);
}

TEST (STFTProcessorTest, RingAlwaysHoldsABlockAndNeverOverflows)
{
    struct Case
    {
        int fftSize, maxBlockSize, blockSize, capacity;
    };

    // Capacity is N/2 plus the larger of N and the maximum block size: 1024 + 2048 = 3072, 1024 +
    // 2049 = 3073, and 4096 + 8192 = 12288.
    const Case cases[] = {
        { 2048, 512, 1, 3072 },
        { 2048, 512, 7, 3072 },
        { 2048, 512, 512, 3072 },
        { 2048, 2048, 2048, 3072 },
        { 2048, 2049, 2049, 3073 },
        { 2048, 4096, 4096, 5120 },
        { 1024, 300, 300, 1536 },
        { 8192, 64, 64, 12288 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "N " << c.fftSize << " block " << c.blockSize);
        Engine engine;
        engine.prepare (c.fftSize, 0.5f, 1, c.maxBlockSize);
        ASSERT_EQ ((int) engine.output->frames.size(), c.capacity);
        // The ring starts with N/2 frames ready and the analysis buffer already filled to N/2,
        // which is why the first frame is analysed after N/2 pushes.
        ASSERT_EQ (engine.output->available, c.fftSize / 2);
        ASSERT_EQ (engine.analysis.writePosition, c.fftSize / 2);

        Driver driver (engine);
        driver.processMono (noise (6 * std::max (c.fftSize, c.blockSize), 5), c.blockSize);

        // A non-negative surplus means no block ran dry; at most N/2 - 1 extra frames and a peak
        // no higher than capacity mean no overflow.
        EXPECT_GE (driver.minSurplus, 0);
        EXPECT_LE (driver.maxSurplus, c.fftSize / 2 - 1);
        EXPECT_LE (driver.maxAvailable, c.capacity);
    }
}

TEST (STFTProcessorTest, FramesAreAnalysedEveryHopFromSampleHalfN)
{
    class CountingEngine : public Engine
    {
    public:
        void processFrame() override { ++frames; }
        int frames = 0;
    };

    CountingEngine engine;
    engine.prepare (1024, 0.5f, 1, 512);
    const float zero = 0.0f;

    // With N 1024 and hop 512, frames are analysed on pushes 512, 1024, 1536 and 2048, four in all
    // over these 2049 pushes.
    for (int i = 0; i < 512 + 3 * 512 + 1; ++i)
    {
        const int before = engine.output->available;
        engine.pushSample (&zero);
        const bool analysed = i >= 512 && (i - 512) % 512 == 0;
        ASSERT_EQ (engine.frames, i < 512 ? 0 : 1 + (i - 512) / 512) << "push " << i;
        // Each analysis adds one hop of 512 frames to the ring, and pushes in between add nothing.
        ASSERT_EQ (engine.output->available - before, analysed ? 512 : 0) << "push " << i;
        // The ring is emptied after every push so the per-push growth can be measured without it
        // ever filling.
        engine.output->available = 0;
    }
}

TEST (STFTProcessorTest, RepreparationStartsFromAFreshState)
{
    struct Case
    {
        int firstFftSize, firstChannels, secondFftSize, secondChannels;
    };

    // The same geometry again must not let the tail of the earlier signal through either.
    const Case cases[] = { { 2048, 2, 1024, 1 }, { 1024, 1, 2048, 2 }, { 2048, 1, 2048, 1 }, { 1024, 2, 1024, 2 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.firstFftSize << "x" << c.firstChannels << " -> " << c.secondFftSize << "x" << c.secondChannels);
        Engine engine;
        engine.prepare (c.firstFftSize, 0.5f, c.firstChannels, 512);

        std::vector<std::vector<float>> loud ((size_t) c.firstChannels, noise (5 * c.firstFftSize + 100, 9)), ignored;
        Driver (engine).process (loud, ignored, 512);

        engine.prepare (c.secondFftSize, 0.5f, c.secondChannels, 512);
        EXPECT_EQ (engine.output->numChannels, c.secondChannels);
        // Capacity follows the new N: N + N/2 here, because a maximum block of 512 never exceeds
        // N.
        EXPECT_EQ ((int) engine.output->frames.size(), c.secondFftSize + c.secondFftSize / 2);

        const int delay = c.secondFftSize * 5 / 2;
        std::vector<std::vector<float>> impulse ((size_t) c.secondChannels, std::vector<float> ((size_t) (delay + 256), 0.0f)), out;

        for (auto& channel : impulse)
            channel[0] = 1.0f;

        Driver (engine).process (impulse, out, 512);
        ASSERT_EQ ((int) out.size(), c.secondChannels);

        for (const auto& channel : out)
        {
            // Any frames or overlap left over from the loud signal would break these exact zeros
            // or the lone impulse after them.
            for (int u = 0; u < 2 * c.secondFftSize; ++u)
                ASSERT_EQ (channel[(size_t) u], 0.0f) << "sample " << u;

            for (int u = 2 * c.secondFftSize; u < (int) channel.size(); ++u)
                ASSERT_NEAR (channel[(size_t) u], u == delay ? 1.0f : 0.0f, 1.0e-5f) << "sample " << u;
        }
    }
}

TEST (STFTProcessorTest, OverfilledRingKeepsTheNewestFramesInOrder)
{
    // A block longer than the ring allows overwrites unread frames; the count must then name only
    // the frames still there, oldest first, instead of running past the capacity.
    constexpr int fftSize = 1024;
    const auto input = noise (2048, 21);

    Engine reference;
    reference.prepare (fftSize, 0.5f, 1, 512);
    // The reference reads every 256 samples, so it never overflows and gives the true output for
    // each sample.
    const auto expected = Driver (reference).processMono (input, 256);

    Engine engine;
    engine.prepare (fftSize, 0.5f, 1, 512);

    for (const auto& sample : input)
        engine.pushSample (&sample);

    auto& ring = *engine.output;
    const int capacity = (int) ring.frames.size();
    ASSERT_EQ (capacity, 1536);
    // 2048 pushes without reading overfill the 1536-frame ring, and available must stop at
    // capacity.
    ASSERT_EQ (ring.available, capacity);

    // The ring must then hold exactly the last 1536 outputs of the reference, in order, starting
    // with the oldest.
    for (int u = (int) input.size() - capacity; u < (int) input.size(); ++u)
    {
        const int slot = ((ring.writeIndex - ring.available) % capacity + capacity) % capacity;
        ASSERT_EQ (ring.frames[(size_t) slot][0], expected[(size_t) u]) << "sample " << u;
        --ring.available;
    }
}
