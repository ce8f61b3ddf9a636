/*
 * Tests StreamingConv against NaiveReference, which keeps every input since the last reset and
 * sums taps directly in double precision. A typed suite runs over a list of shapes: one test
 * checks that a new layer has the expected sizes and is all zeros. A second drives random steps,
 * output-free pushes and one mid-run reset, and compares each stepped output against the
 * reference. Three hand-worked tests pin exact values: kernel 3 with powers of ten as taps,
 * dilation 8 reading 0, 8 and 16 pushes back, and a kernel-1 layer whose output ignores history.
 */
#include "network/StreamingConv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
// Output of the layer from first principles: every tap k meets the input pushed k * D pushes ago,
// zero before the last reset, summed in double precision.
template <typename Layer>
struct NaiveReference
{
    // One vector per push, oldest first. It grows until reset, which models the layer's ring with
    // no wrap.
    std::vector<std::vector<float>> history;

    void push (const std::vector<float>& x) { history.push_back (x); }
    void reset() { history.clear(); }

    // Returns {value, sum of magnitudes} per output channel, for a scale-aware tolerance.
    std::vector<std::pair<double, double>> evaluate (const Layer& layer) const
    {
        std::vector<std::pair<double, double>> result;
        // This is -1 when nothing has been pushed; every tap is then skipped and the output is the
        // bias alone.
        const int newest = static_cast<int> (history.size()) - 1;

        for (int c = 0; c < Layer::numOutputs; ++c)
        {
            double value = layer.bias (0, c);
            double magnitude = std::abs (value);

            for (int k = 0; k < Layer::kernelSize; ++k)
            {
                // Tap k reaches k × dilation pushes back; for kernel 3 and dilation 2 the ages are
                // 0, 2 and 4.
                const int age = k * Layer::dilation;

                // Inputs older than the last reset, or before the first push, count as zero and
                // add nothing.
                if (newest - age < 0)
                    continue;

                const auto& x = history[static_cast<std::size_t> (newest - age)];

                for (int r = 0; r < Layer::numInputs; ++r)
                {
                    // taps[k] is numInputs × numOutputs, so entry (r, c) links input r to output
                    // c. The sum of term magnitudes lets the tolerance grow where large terms
                    // cancel.
                    const double term = static_cast<double> (x[static_cast<std::size_t> (r)]) * layer.taps[static_cast<std::size_t> (k)](r, c);
                    value += term;
                    magnitude += std::abs (term);
                }
            }

            result.emplace_back (value, magnitude);
        }

        return result;
    }
};

// Empty fixture whose only job is to carry the layer type into each typed test.
template <typename Layer>
class StreamingConvShapes : public ::testing::Test
{
};

// Every shape the network uses, plus a kernel-3 dilation-8 layer wider than the network's.
using Shapes = ::testing::Types<StreamingConv<1, 16, 3>, StreamingConv<16, 16, 3>, StreamingConv<16, 32, 3>,
                                StreamingConv<32, 32, 3>, StreamingConv<32, 64, 3>, StreamingConv<64, 24, 1>,
                                StreamingConv<384, 192, 1>, StreamingConv<192, 32, 1>, StreamingConv<32, 32, 3, 2>,
                                StreamingConv<32, 32, 3, 4>, StreamingConv<32, 32, 3, 8>, StreamingConv<256, 192, 1>,
                                StreamingConv<192, 128, 1>, StreamingConv<5, 7, 3, 8>>;
TYPED_TEST_SUITE (StreamingConvShapes, Shapes);

TYPED_TEST (StreamingConvShapes, ConstructedAtFinalShapeAndZero)
{
    TypeParam layer;
    // ringDepth equals kernelSize × dilation, as the next line checks; it is 24 for kernel 3 at
    // dilation 8.
    const int r = TypeParam::ringDepth;

    EXPECT_EQ (r, TypeParam::kernelSize * TypeParam::dilation);
    EXPECT_EQ (layer.position, 0);
    EXPECT_EQ (layer.ring.rows(), 2 * r);
    EXPECT_EQ (layer.ring.cols(), TypeParam::numInputs);
    ASSERT_EQ (layer.taps.size(), static_cast<std::size_t> (TypeParam::kernelSize));

    for (const auto& tap : layer.taps)
    {
        EXPECT_EQ (tap.rows(), TypeParam::numInputs);
        EXPECT_EQ (tap.cols(), TypeParam::numOutputs);
        EXPECT_TRUE (tap.isZero (0.0f));
    }

    EXPECT_EQ (layer.output.rows(), 1);
    EXPECT_EQ (layer.output.cols(), TypeParam::numOutputs);
    EXPECT_EQ (layer.bias.rows(), 1);
    EXPECT_EQ (layer.bias.cols(), TypeParam::numOutputs);
    EXPECT_TRUE (layer.ring.isZero (0.0f));
    EXPECT_TRUE (layer.output.isZero (0.0f));
    EXPECT_TRUE (layer.bias.isZero (0.0f));
}

TYPED_TEST (StreamingConvShapes, MatchesNaiveConvolutionThroughWrapsPushesAndResets)
{
    TypeParam layer;
    NaiveReference<TypeParam> reference;
    // The seed varies with input count and dilation, so shapes that share both also share a random
    // sequence.
    std::mt19937 rng (1234u + static_cast<unsigned> (TypeParam::numInputs * 7 + TypeParam::dilation));
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    // Scaling by 1/sqrt(fan-in) keeps outputs near unit size for every shape; 384 inputs at kernel
    // 1 gives about 0.051.
    const float scale = 1.0f / std::sqrt (static_cast<float> (TypeParam::numInputs * TypeParam::kernelSize));

    for (auto& tap : layer.taps)
        for (Eigen::Index i = 0; i < tap.size(); ++i)
            tap.data()[i] = uniform (rng) * scale;

    for (Eigen::Index i = 0; i < layer.bias.size(); ++i)
        layer.bias.data()[i] = uniform (rng) * scale;

    // Copies kept so the end of the test can show that steps and resets never touch the weights.
    const Eigen::MatrixXf bias = layer.bias;
    const std::vector<Eigen::MatrixXf> taps (layer.taps.begin(), layer.taps.end());
    const int r = TypeParam::ringDepth;
    // Runs five ring lengths plus seven, with the reset after three, so the ring wraps several
    // times on both sides; for depth 3 that is 22 steps, reset at step 10.
    const int numSteps = 5 * r + 7;
    int stepsSinceReset = 0;

    for (int t = 0; t < numSteps; ++t)
    {
        if (t == 3 * r + 1)
        {
            const Eigen::MatrixXf outputBefore = layer.output;
            layer.reset();
            reference.reset();
            stepsSinceReset = 0;

            EXPECT_EQ (layer.position, 0);
            EXPECT_TRUE (layer.ring.isZero (0.0f));
            // A reset clears the ring and position but not the output, so the value before and
            // after must match exactly.
            EXPECT_EQ (layer.output, outputBefore) << "a reset leaves the last output alone";
        }

        std::vector<float> x (static_cast<std::size_t> (TypeParam::numInputs));

        for (auto& v : x)
            v = uniform (rng);

        // The reference gets every input, including push-only ones, since those must still appear
        // in later outputs.
        reference.push (x);

        // Every fifth input is pushed without output; it must still take its place in the ring.
        if (t % 5 == 4)
            layer.push (x.data());
        else
            layer.step (x.data(), ProductKernel::fastest());

        // Drives the expected position: after n steps it is (-n) mod ringDepth, so with depth 24
        // one step gives 23.
        ++stepsSinceReset;

        // Position runs, ..., 0, R-1, ... from 0 after a reset.
        EXPECT_EQ (layer.position, ((-stepsSinceReset) % r + r) % r) << "step " << t;

        // A push-only step produces no output, so there is nothing to compare.
        if (t % 5 == 4)
            continue;

        const auto expected = reference.evaluate (layer);

        for (int c = 0; c < TypeParam::numOutputs; ++c)
        {
            const auto [value, magnitude] = expected[static_cast<std::size_t> (c)];
            // The tolerance is 1e-6 times (1 + magnitude), so a channel whose terms reach 10 may
            // be off by 1.1e-5.
            ASSERT_NEAR (layer.output (0, c), value, 1.0e-6 * (1.0 + magnitude)) << "step " << t << " channel " << c;
        }
    }

    // Stepping, pushing and resetting must leave the bias and taps bit-identical.
    EXPECT_EQ (layer.bias, bias);

    for (std::size_t k = 0; k < taps.size(); ++k)
        EXPECT_EQ (Eigen::MatrixXf (layer.taps[k]), taps[k]);
}

TEST (StreamingConv, KernelThreeFirstStepsSeeZerosBeforeTheReset)
{
    // The powers of ten make each digit of the output show which input met which tap. The third
    // step gives 1000 + 3·1 + 2·10 + 1·100 = 1123, and earlier steps see zeros.
    StreamingConv<1, 1, 3> layer;
    layer.taps[0](0, 0) = 1.0f;
    layer.taps[1](0, 0) = 10.0f;
    layer.taps[2](0, 0) = 100.0f;
    layer.bias (0, 0) = 1000.0f;

    const float inputs[] = { 1.0f, 2.0f, 3.0f, 4.0f };
    const float expected[] = { 1001.0f, 1012.0f, 1123.0f, 1234.0f };
    // With depth 3, position goes 2, 1, 0 and then wraps to 2.
    const int positions[] = { 2, 1, 0, 2 };

    for (int t = 0; t < 4; ++t)
    {
        layer.step (&inputs[t], ProductKernel::Path::portable);
        EXPECT_EQ (layer.output (0, 0), expected[t]);
        EXPECT_EQ (layer.position, positions[t]);
    }
}

TEST (StreamingConv, DilationEightReadsZeroZeroEightAndSixteenBack)
{
    // Ring depth is 3 × 8 = 24, so 60 steps wrap it twice.
    StreamingConv<1, 3, 3, 8> layer;

    // Output channel k sees only tap k, so each channel reports the input k * 8 pushes back.
    for (int k = 0; k < 3; ++k)
        layer.taps[static_cast<std::size_t> (k)](0, k) = 1.0f;

    for (int t = 0; t < 60; ++t)
    {
        const auto x = static_cast<float> (t + 1);
        layer.step (&x, ProductKernel::Path::portable);

        for (int k = 0; k < 3; ++k)
        {
            // At push 10, tap 1 reads push 2, so the output is 3; tap 2 would reach push -6,
            // before the start, so it gives 0.
            const int source = t - 8 * k;
            EXPECT_EQ (layer.output (0, k), source >= 0 ? static_cast<float> (source + 1) : 0.0f) << "push " << t << " tap " << k;
        }

        // Position after t + 1 steps, taken mod 24: push 0 gives 23 and push 23 gives 0.
        EXPECT_EQ (layer.position, (24 - (t + 1) % 24) % 24);
    }
}

TEST (StreamingConv, DenseLayerIgnoresItsRing)
{
    // Kernel 1 at dilation 1 has depth 1, so position stays 0 and each output depends only on the
    // current input.
    StreamingConv<4, 2, 1> layer;
    // Eigen's comma initializer fills row by row, so output channel 0 weighs the inputs by 1, 3, 5
    // and 7.
    layer.taps[0] << 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f;
    layer.bias << 0.5f, -0.5f;

    const float first[] = { 9.0f, 8.0f, 7.0f, 6.0f };
    const float second[] = { 1.0f, 0.0f, -1.0f, 2.0f };
    layer.step (first, ProductKernel::Path::portable);

    layer.step (second, ProductKernel::Path::portable);
    const Eigen::MatrixXf afterHistory = layer.output;
    EXPECT_EQ (layer.position, 0);

    layer.reset();
    layer.step (second, ProductKernel::Path::portable);
    EXPECT_EQ (layer.output, afterHistory);
    EXPECT_FLOAT_EQ (layer.output (0, 0), 0.5f + 1.0f * 1.0f + 0.0f * 3.0f - 1.0f * 5.0f + 2.0f * 7.0f);
}
} // namespace
