/*
 * Checks NetworkBlock<D> against ReferenceBlock, a double-precision rewrite of the block. The
 * reference normalises and rectifies the 192-value input, then runs eight branches: dense,
 * normalise, rectify and a three-tap dilated conv over the branch's own history. It joins the 32
 * outputs of each branch into 256 values, normalises, rectifies and projects them, then adds the
 * raw input. Random weights are scaled by 1/sqrt(fan-in) to keep values of order one. Further
 * tests pin branch order, the residual, normalisation of a constant input, and reset.
 */
#include "network/NetworkBlock.h"

#include "NetworkTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

namespace
{
using Vector = std::vector<double>;

Vector referenceNorm (const Vector& x)
{
    double mean = 0.0, variance = 0.0;

    for (const double v : x)
        mean += v;

    mean /= static_cast<double> (x.size());

    for (const double v : x)
        variance += (v - mean) * (v - mean);

    variance /= static_cast<double> (x.size());
    Vector y;

    for (const double v : x)
        y.push_back ((v - mean) / std::sqrt (variance + 0.001));

    return y;
}

Vector relu (Vector x)
{
    for (auto& v : x)
        v = v > 0.0 ? v : 0.0;

    return x;
}

// x times tap matrix `tap`, without the bias.
template <typename Layer>
Vector product (const Layer& layer, int tap, const Vector& x)
{
    Vector y (static_cast<std::size_t> (Layer::numOutputs));

    for (int c = 0; c < Layer::numOutputs; ++c)
    {
        double sum = 0.0;

        for (int r = 0; r < Layer::numInputs; ++r)
            sum += x[static_cast<std::size_t> (r)] * layer.taps[static_cast<std::size_t> (tap)](r, c);

        y[static_cast<std::size_t> (c)] = sum;
    }

    return y;
}

template <typename Layer>
Vector dense (const Layer& layer, const Vector& x)
{
    auto y = product (layer, 0, x);

    for (std::size_t c = 0; c < y.size(); ++c)
        y[c] += static_cast<double> (layer.bias (0, static_cast<Eigen::Index> (c)));

    return y;
}

template <typename Layer>
void randomise (Layer& layer, std::mt19937& rng)
{
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);
    // Example: 32 inputs × 3 taps give a scale of 1/sqrt(96). A single-tap layer with 192 inputs
    // gives 1/sqrt(192).
    const float scale = 1.0f / std::sqrt (static_cast<float> (Layer::numInputs * Layer::kernelSize));

    for (auto& tap : layer.taps)
        for (Eigen::Index i = 0; i < tap.size(); ++i)
            tap.data()[i] = uniform (rng) * scale;

    for (Eigen::Index i = 0; i < layer.bias.size(); ++i)
        layer.bias.data()[i] = uniform (rng) * scale;
}

// The block written out from its definition, in double precision, keeping its own frame history.
template <int D>
struct ReferenceBlock
{
    // Each branch keeps its full history of activated dense outputs, so tap k of the conv can read
    // frame newest - k × D directly.
    std::array<std::vector<Vector>, 8> activatedHistory;

    Vector process (const NetworkBlock<D>& block, const Vector& x, Vector& concatenation)
    {
        const auto input = relu (referenceNorm (x));
        // Zeroed and resized to 256 on each call, so the caller reads this frame's concatenation.
        concatenation.assign (256, 0.0);

        for (std::size_t b = 0; b < 8; ++b)
        {
            const auto& branch = block.branches[b];
            activatedHistory[b].push_back (relu (referenceNorm (dense (branch.dense, input))));

            const auto& history = activatedHistory[b];
            const int newest = static_cast<int> (history.size()) - 1;
            Vector conv (32, 0.0);

            for (int k = 0; k < 3; ++k)
            {
                // Frames before the first one count as zero. With D = 4 at frame index 5, taps 0
                // and 1 read frames 5 and 1, and tap 2 (frame -3) is skipped.
                if (newest - k * D < 0)
                    continue;

                const auto contribution = product (branch.conv, k, history[static_cast<std::size_t> (newest - k * D)]);

                for (std::size_t c = 0; c < 32; ++c)
                    conv[c] += contribution[c];
            }

            for (std::size_t c = 0; c < 32; ++c)
                concatenation[32 * b + c] = conv[c] + static_cast<double> (branch.conv.bias (0, static_cast<Eigen::Index> (c)));
        }

        auto y = dense (block.projection, relu (referenceNorm (concatenation)));

        // The residual adds the raw input x, not its normalised form.
        for (std::size_t i = 0; i < y.size(); ++i)
            y[i] += x[i];

        return y;
    }
};

template <int D>
void checkAgainstReference (unsigned seed, ProductKernel::Path path)
{
    auto block = std::make_unique<NetworkBlock<D>>();
    std::mt19937 rng (seed);

    for (auto& branch : block->branches)
    {
        randomise (branch.dense, rng);
        randomise (branch.conv, rng);
    }

    randomise (block->projection, rng);

    ReferenceBlock<D> reference;
    std::normal_distribution<float> normal (0.0f, 1.0f);
    Vector concatenation;

    // 6D + 4 frames reach well past the 2D span of the taps, so both the warm-up and the steady
    // state are checked.
    for (int t = 0; t < 6 * D + 4; ++t)
    {
        std::vector<float> x (192);

        for (auto& v : x)
            v = normal (rng);

        // The reference runs first and fills concatenation, which is compared with the block's own
        // concatenation before the output.
        const auto expected = reference.process (*block, Vector (x.begin(), x.end()), concatenation);
        block->process (x.data(), path);

        for (std::size_t c = 0; c < 256; ++c)
            ASSERT_NEAR (block->concatenation[c], concatenation[c], 1.0e-4) << "dilation " << D << " frame " << t << " concatenation " << c;

        for (std::size_t i = 0; i < 192; ++i)
            ASSERT_NEAR (block->getOutput()[i], expected[i], 1.0e-4) << "dilation " << D << " frame " << t << " output " << i;
    }
}

using NetworkBlockPaths = networktest::ProductPathTest;

TEST_P (NetworkBlockPaths, MatchesReferenceForEveryDilation)
{
    // Distinct random weights per branch: a branch written to the wrong slice of the
    // concatenation, or branches run with each other's memory, shows up here.
    checkAgainstReference<1> (1u, GetParam());
    checkAgainstReference<2> (2u, GetParam());
    checkAgainstReference<4> (4u, GetParam());
    checkAgainstReference<8> (8u, GetParam());
}

INSTANTIATE_TEST_SUITE_P (ProductPaths, NetworkBlockPaths, networktest::productPaths, networktest::productPathName);

TEST (NetworkBlock, BranchOutputsLandInBranchOrder)
{
    auto block = std::make_unique<NetworkBlock<2>>();

    // With all weights zero, each branch's conv output equals its bias, so element i should hold i
    // / 32 + 1. For example, element 70 holds 3.
    for (std::size_t b = 0; b < 8; ++b)
        block->branches[b].conv.bias.setConstant (static_cast<float> (b + 1));

    std::vector<float> x (192, 0.25f);
    block->process (x.data(), ProductKernel::fastest());

    for (std::size_t i = 0; i < 256; ++i)
        EXPECT_EQ (block->concatenation[i], static_cast<float> (i / 32 + 1)) << i;
}

TEST (NetworkBlock, ResidualAddsTheRawInput)
{
    auto block = std::make_unique<NetworkBlock<4>>();
    std::vector<float> x (192);

    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float> (i) * 0.5f - 40.0f;

    // All weights zero: the block passes its input through unchanged, not its normalised form.
    block->process (x.data(), ProductKernel::fastest());

    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ (block->getOutput()[i], x[i]);

    // A projection bias of 0.125 must be added on top of the raw input.
    block->projection.bias.setConstant (0.125f);
    block->process (x.data(), ProductKernel::fastest());

    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_EQ (block->getOutput()[i], x[i] + 0.125f);
}

TEST (NetworkBlock, ConstantInputNormalisesToZero)
{
    auto block = std::make_unique<NetworkBlock<1>>();
    std::mt19937 rng (5u);

    for (auto& branch : block->branches)
        randomise (branch.dense, rng);

    std::vector<float> x (192, 1.0f);
    block->process (x.data(), ProductKernel::fastest());

    // A constant input equals its own mean, so every normalised value is exactly 0.
    for (const float v : block->normalisedInput)
        EXPECT_EQ (v, 0.0f);

    // The dense layers then see zero input, so their output equals their bias.
    for (const auto& branch : block->branches)
        EXPECT_EQ (branch.dense.output, branch.dense.bias);
}

TEST (NetworkBlock, ResetClearsBranchMemoryOnly)
{
    auto block = std::make_unique<NetworkBlock<8>>();
    std::mt19937 rng (9u);

    for (auto& branch : block->branches)
    {
        randomise (branch.dense, rng);
        randomise (branch.conv, rng);
    }

    randomise (block->projection, rng);
    std::normal_distribution<float> normal (0.0f, 1.0f);
    std::vector<std::vector<float>> frames (30, std::vector<float> (192));

    for (auto& frame : frames)
        for (auto& v : frame)
            v = normal (rng);

    std::vector<std::vector<float>> first;

    for (const auto& frame : frames)
    {
        block->process (frame.data(), ProductKernel::fastest());
        first.emplace_back (block->getOutput(), block->getOutput() + 192);
    }

    // After the reset, both ring memories of every branch must be zeroed and back at position 0.
    block->reset();

    for (const auto& branch : block->branches)
    {
        EXPECT_EQ (branch.conv.position, 0);
        EXPECT_TRUE (branch.conv.ring.isZero (0.0f));
        EXPECT_EQ (branch.dense.position, 0);
        EXPECT_TRUE (branch.dense.ring.isZero (0.0f));
    }

    for (std::size_t t = 0; t < frames.size(); ++t)
    {
        block->process (frames[t].data(), ProductKernel::fastest());
        // Replaying the same 30 frames after the reset must give bit-identical outputs.
        ASSERT_EQ (std::vector<float> (block->getOutput(), block->getOutput() + 192), first[t]) << "frame " << t;
    }
}
} // namespace
