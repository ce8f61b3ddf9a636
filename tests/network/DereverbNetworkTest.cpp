/*
 * Exercises DereverbNetwork built from seeded weight texts. The tests check that each decoded
 * value lands in the right layer, tap and place, and that mismatched sets are refused. They also
 * check that reset clears only the time state, how many past frames reach an output, and that
 * processing does not touch the heap. The seeded values and their encoded texts are built once and
 * shared through function-local statics. forEachLayerInTextOrder fixes the layer order that the
 * texts follow: two texts, taps then bias, per layer. The weight and reset tests walk layers in
 * that order.
 */
#include "network/DereverbNetwork.h"

#include "AllocationCounter.h"
#include "NetworkTestSupport.h"
#include "resources/EmbeddedWeights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>

namespace
{
const std::vector<std::vector<float>>& seededSet()
{
    // Built once on first use with seed 7 and reused by every test, so all seeded networks carry
    // identical weights.
    static const auto values = networktest::seededValues (7);
    return values;
}

const std::vector<std::string>& seededTexts()
{
    static const auto texts = networktest::encodeAll (seededSet());
    return texts;
}

std::unique_ptr<DereverbNetwork> makeSeededNetwork()
{
    // The constructor takes the texts in forEachLayerInTextOrder's order. reset() puts the time
    // state at its starting point.
    auto network = std::make_unique<DereverbNetwork> (seededTexts());
    network->reset();
    return network;
}

std::vector<std::vector<float>> randomFeatures (int numFrames, unsigned seed)
{
    std::mt19937 rng (seed);
    // Each frame has 128 features, drawn from 0 to 1.2.
    std::uniform_real_distribution<float> uniform (0.0f, 1.2f);
    std::vector<std::vector<float>> frames (static_cast<std::size_t> (numFrames), std::vector<float> (128));

    for (auto& frame : frames)
        for (auto& v : frame)
            v = uniform (rng);

    return frames;
}

std::vector<float> outputOf (const DereverbNetwork& network)
{
    // Copies the 128 output values so runs can be compared with ==.
    return { network.output, network.output + 128 };
}

// Calls fn (layer, kernel) for the 212 layers in the order of the weight texts.
template <typename Fn>
void forEachLayerInTextOrder (DereverbNetwork& network, Fn&& fn)
{
    // The six conv stages come first, then dense and outDense, which puts the taps of dense at
    // text index 12 and those of outDense at 14.
    fn (network.conv1.layer);
    fn (network.conv2.layer);
    fn (network.conv3.layer);
    fn (network.conv4.layer);
    fn (network.conv5.layer);
    fn (network.conv6.layer);
    fn (network.dense);
    fn (network.outDense);

    // Inside each block, the order is each branch's dense then conv, and finally the block's
    // projection.
    network.forEachBlock ([&fn] (auto& block) {
        for (auto& branch : block.branches)
        {
            fn (branch.dense);
            fn (branch.conv);
        }

        fn (block.projection);
    });
}

TEST (DereverbNetworkWeights, EveryValueLandsInItsLayerAndPlace)
{
    auto network = makeSeededNetwork();
    const auto& values = seededSet();
    std::size_t text = 0;
    std::size_t numMatrices = 0, numElements = 0;

    forEachLayerInTextOrder (*network, [&] (auto& layer) {
        using Layer = std::decay_t<decltype (layer)>;
        const auto& taps = values[text];
        const auto& bias = values[text + 1];
        // The taps text must hold exactly inputs × outputs × kernel values, so a wrongly sized
        // text fails here before any element is compared.
        ASSERT_EQ (taps.size(), static_cast<std::size_t> (Layer::numInputs * Layer::numOutputs * Layer::kernelSize)) << text;

        // Stored order: output channel, input channel, tap; stored tap s weights the input
        // (K - 1 - s) steps back, so the last stored tap meets the newest input.
        std::size_t i = 0;

        // With K = 3, stored tap s = 0 goes to taps[2] and s = 2 to taps[0]. Value index i runs
        // c-major, then r, then s.
        for (int c = 0; c < Layer::numOutputs; ++c)
            for (int r = 0; r < Layer::numInputs; ++r)
                for (int s = 0; s < Layer::kernelSize; ++s)
                    ASSERT_EQ (layer.taps[static_cast<std::size_t> (Layer::kernelSize - 1 - s)](r, c), taps[i++])
                        << "text " << text << " c " << c << " r " << r << " s " << s;

        for (int c = 0; c < Layer::numOutputs; ++c)
            ASSERT_EQ (layer.bias (0, c), bias[static_cast<std::size_t> (c)]) << "text " << text + 1;

        // Each layer adds its K tap matrices plus one bias matrix.
        numMatrices += layer.taps.size() + 1;
        numElements += taps.size() + bias.size();
        // Each layer uses two texts, taps then bias, so text 424 means all 212 layers were
        // visited.
        text += 2;
    });

    EXPECT_EQ (text, 424u);
    EXPECT_EQ (numMatrices, 626u);
    EXPECT_EQ (numElements, 1594920u);
}

TEST (DereverbNetworkWeights, KernelThreeTextsAreDeinterleaved)
{
    auto network = makeSeededNetwork();
    // Indices 0, 2 and 12 are the taps texts of conv1, conv2 and dense in text order.
    const auto& conv1 = seededSet()[0];
    const auto& conv2 = seededSet()[2];
    const auto& dense = seededSet()[12];

    // conv1 has one input and three taps, so values 0..2 are c 0, s 0..2. Value 2 (s = 2) lands in
    // taps[0], value 0 in taps[2], and value 3 starts channel 1.
    EXPECT_EQ (network->conv1.layer.taps[0](0, 0), conv1[2]);
    EXPECT_EQ (network->conv1.layer.taps[2](0, 0), conv1[0]);
    EXPECT_EQ (network->conv1.layer.taps[2](0, 1), conv1[3]) << "conv1 has one input channel";
    // conv2 has 16 inputs, so value 3 is c 0, r 1, s 0 and lands in taps[2](1, 0).
    EXPECT_EQ (network->conv2.layer.taps[2](1, 0), conv2[3]);
    // dense has one tap, so value index = c × 384 + r. Index 383 is the last input of channel 0,
    // and 384 is the first of channel 1.
    EXPECT_EQ (network->dense.taps[0](383, 0), dense[383]);
    EXPECT_EQ (network->dense.taps[0](0, 1), dense[384]);
}

TEST (DereverbNetworkWeights, MismatchedSetsAreRefused)
{
    auto texts = seededTexts();

    // Dropping the last text leaves 423 texts, so the set count no longer fits.
    std::vector<std::string> tooFew (texts.begin(), texts.end() - 1);
    EXPECT_THROW (DereverbNetwork network (tooFew), std::invalid_argument);

    // One value short, one value extra, a trailing partial value, and a swapped pair of layers.
    auto values = seededSet();
    // Text 423 is the last text: the bias of the final block's projection.
    values[423].pop_back();
    auto shortText = texts;
    shortText[423] = networktest::encodeFloats (values[423]);
    EXPECT_THROW (DereverbNetwork network (shortText), std::invalid_argument);

    values = seededSet();
    // Text 12 is the taps text of dense. One extra value breaks its exact count.
    values[12].push_back (0.0f);
    auto longText = texts;
    longText[12] = networktest::encodeFloats (values[12]);
    EXPECT_THROW (DereverbNetwork network (longText), std::invalid_argument);

    auto partial = texts;
    partial[1] = partial[1].substr (0, partial[1].find ('=')) + "AAAA"; // 16 values and 3 stray bytes
    EXPECT_NO_THROW (DereverbNetwork network (partial)) << "a trailing partial value is dropped, the count still fits";

    auto swapped = texts;
    // Swapping the taps texts of dense and outDense gives each a value count that does not fit its
    // layer.
    std::swap (swapped[12], swapped[14]);
    EXPECT_THROW (DereverbNetwork network (swapped), std::invalid_argument);
}

TEST (DereverbNetworkWeights, EmbeddedSetBuildsAndGivesFiniteOutputs)
{
    // Throws if any embedded text does not fit its layer.
    auto network = std::make_unique<DereverbNetwork>();
    // Runs five random frames through the embedded weights.
    network->reset();

    for (const auto& frame : randomFeatures (5, 1u))
        network->process (frame.data());

    // Every output must be finite and lie in [0, 1].
    for (const float v : network->output)
    {
        EXPECT_TRUE (std::isfinite (v));
        EXPECT_GE (v, 0.0f);
        EXPECT_LE (v, 1.0f);
    }
}

TEST (DereverbNetworkState, ResetClearsExactlyTheTimeState)
{
    auto network = makeSeededNetwork();

    // Forty frames leave the branch memories non-zero before the reset.
    for (const auto& frame : randomFeatures (40, 2u))
        network->process (frame.data());

    // Snapshot what the reset must leave alone: weights, outputs, encoder and projection rings.
    std::vector<Eigen::MatrixXf> before;
    // Snapshots taps, bias and output in walking order. The check after the reset walks the same
    // order with one running index.
    forEachLayerInTextOrder (*network, [&before] (auto& layer) {
        for (const auto& tap : layer.taps)
            before.push_back (tap);

        before.push_back (layer.bias);
        before.push_back (layer.output);
    });

    // The conv stages' rings and each projection's ring must be left alone by reset.
    std::vector<Eigen::MatrixXf> untouchedRings { network->conv1.layer.ring, network->conv2.layer.ring, network->conv3.layer.ring,
                                                  network->conv4.layer.ring, network->conv5.layer.ring, network->conv6.layer.ring };
    network->forEachBlock ([&untouchedRings] (auto& block) { untouchedRings.push_back (block.projection.ring); });

    std::size_t nonZeroTimeRings = 0;
    network->forEachBlock ([&nonZeroTimeRings] (auto& block) {
        for (auto& branch : block.branches)
            nonZeroTimeRings += branch.conv.ring.isZero (0.0f) ? 0u : 1u;
    });
    // There are 96 branch conv rings in all, and each must hold something, or clearing them would
    // prove nothing.
    ASSERT_EQ (nonZeroTimeRings, 96u) << "every branch memory holds something before the reset";

    network->reset();

    auto expectCleared = [] (const auto& layer, const char* what) {
        EXPECT_EQ (layer.position, 0) << what;
        EXPECT_TRUE (layer.ring.isZero (0.0f)) << what;
    };

    // The dense, outDense and branch layers must be back at position 0 with zero rings.
    expectCleared (network->dense, "dense");
    expectCleared (network->outDense, "outDense");
    network->forEachBlock ([&expectCleared] (auto& block) {
        for (auto& branch : block.branches)
        {
            expectCleared (branch.dense, "branch dense");
            expectCleared (branch.conv, "branch conv");
        }
    });

    std::size_t index = 0;
    forEachLayerInTextOrder (*network, [&before, &index] (auto& layer) {
        for (const auto& tap : layer.taps)
            EXPECT_EQ (Eigen::MatrixXf (tap), before[index++]);

        EXPECT_EQ (layer.bias, before[index++]);
        EXPECT_EQ (layer.output, before[index++]);
    });

    std::vector<Eigen::MatrixXf> ringsAfter { network->conv1.layer.ring, network->conv2.layer.ring, network->conv3.layer.ring,
                                              network->conv4.layer.ring, network->conv5.layer.ring, network->conv6.layer.ring };
    network->forEachBlock ([&ringsAfter] (auto& block) { ringsAfter.push_back (block.projection.ring); });
    // Rings that reset leaves alone must compare equal, value for value.
    EXPECT_EQ (ringsAfter, untouchedRings);
}

TEST (DereverbNetworkState, ResetModelBehavesLikeANewOne)
{
    auto used = makeSeededNetwork();

    for (const auto& frame : randomFeatures (57, 3u))
        used->process (frame.data());

    used->reset();
    // Compares a reset network with a freshly built one; they must agree bit for bit on every
    // later frame.
    auto fresh = std::make_unique<DereverbNetwork> (seededTexts()); // not reset: construction leaves it cleared

    for (const auto& frame : randomFeatures (100, 4u))
    {
        used->process (frame.data());
        fresh->process (frame.data());
        ASSERT_EQ (outputOf (*used), outputOf (*fresh));
    }
}

TEST (DereverbNetworkState, OutputReachesBackNinetyFrames)
{
    // Frame t depends on frames t - 90 .. t: changing frame t - 91 leaves it bit-identical,
    // changing frame t - 90 does not.
    const auto frames = randomFeatures (131, 5u);
    // The last frame index is 130, so 130 - 90 = 40 is the earliest frame that still reaches it,
    // and 39 is the first that does not.
    const int last = 130;

    auto runWithChangedFrame = [&frames, last] (int changed) {
        auto network = makeSeededNetwork();
        auto sequence = frames;

        // Maps v to 1.2 - v, which stays in the feature range but changes every value except 0.6.
        for (auto& v : sequence[static_cast<std::size_t> (changed)])
            v = 1.2f - v;

        for (int t = 0; t <= last; ++t)
            network->process (sequence[static_cast<std::size_t> (t)].data());

        return outputOf (*network);
    };

    auto network = makeSeededNetwork();

    for (const auto& frame : frames)
        network->process (frame.data());

    const auto reference = outputOf (*network);
    // Changing frame 39 must leave the final output bit-identical.
    EXPECT_EQ (runWithChangedFrame (last - 91), reference);
    // Changing frame 40 must alter the final output.
    EXPECT_NE (runWithChangedFrame (last - 90), reference);
    EXPECT_NE (runWithChangedFrame (last), reference);
}

TEST (DereverbNetworkState, ConstantFeaturesSettleFromTheNinetyFirstCallAfterAReset)
{
    auto network = makeSeededNetwork();

    for (const auto& frame : randomFeatures (20, 6u))
        network->process (frame.data());

    network->reset();
    const auto constant = randomFeatures (1, 7u)[0];
    std::vector<std::vector<float>> outputs;

    // Feeds 120 identical frames after the reset, recording each output.
    for (int call = 0; call < 120; ++call)
    {
        network->process (constant.data());
        outputs.push_back (outputOf (*network));
    }

    // From call index 90 on, the output must no longer change.
    for (std::size_t call = 91; call < outputs.size(); ++call)
        ASSERT_EQ (outputs[call], outputs[90]) << "call index " << call;

    // Call index 89 must still differ from call index 90.
    EXPECT_NE (outputs[89], outputs[90]) << "the zeroed past still reaches call index 89";
    EXPECT_NE (outputs[1], outputs[0]) << "a second call on the same features advances the state";
}

TEST (DereverbNetworkState, EncoderIgnoresEarlierFrames)
{
    // Network a sees nine earlier frames and b sees none. Both then process frame 9.
    auto a = makeSeededNetwork();
    auto b = makeSeededNetwork();
    const auto frames = randomFeatures (10, 8u);

    for (std::size_t t = 0; t < 9; ++t)
        a->process (frames[t].data());

    a->process (frames[9].data());
    b->process (frames[9].data());

    // The first 384 flat values, the dense output and the hidden values depend only on the current
    // frame, so they must match exactly.
    EXPECT_TRUE (std::equal (a->getFlat(), a->getFlat() + 384, b->getFlat()));
    EXPECT_EQ (a->dense.output, b->dense.output);
    EXPECT_TRUE (std::equal (std::begin (a->hidden), std::end (a->hidden), std::begin (b->hidden)));
    // The block outputs still differ, because the blocks keep past frames.
    EXPECT_NE (outputOf (*a), outputOf (*b)) << "the blocks do remember";
}

TEST (DereverbNetworkRealtime, ProcessAndResetDoNotTouchTheHeap)
{
    auto network = makeSeededNetwork();
    const auto frames = randomFeatures (200, 9u);

    // Warm up, then count every malloc/free from this thread across process and reset calls.
    network->process (frames[0].data());

    std::size_t calls = 0;

    {
        ScopedAllocationCounter counter;

        for (std::size_t t = 0; t < frames.size(); ++t)
        {
            network->process (frames[t].data());

            // Resets at t = 49, 99, 149 and 199, so four resets fall inside the counted span.
            if (t % 50 == 49)
                network->reset();
        }

        calls = counter.getNumHeapCalls();
    }

    // Any malloc, free or related call from this thread during process or reset fails this.
    EXPECT_EQ (calls, 0u);
}

TEST (DereverbNetworkRealtime, AllocationCounterSeesEigenTemporaries)
{
    // Guards the guard: a product without noalias() goes through a heap temporary.
    Eigen::MatrixXf a = Eigen::MatrixXf::Ones (1, 64), b = Eigen::MatrixXf::Ones (64, 64), c = Eigen::MatrixXf::Zero (1, 64);

    std::size_t calls = 0;

    {
        ScopedAllocationCounter counter;
        // Without noalias(), Eigen evaluates the product into a heap temporary, so a working
        // counter must see at least one call.
        c += a * b;
        calls = counter.getNumHeapCalls();
    }

    // The count is only asserted when counting is available, while the arithmetic check runs
    // either way.
    if (ScopedAllocationCounter::isAvailable())
        EXPECT_GT (calls, 0u);
    EXPECT_EQ (c (0, 0), 64.0f);
}
} // namespace
