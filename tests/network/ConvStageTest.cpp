/*
 * Checks ConvStage against a direct convolution computed in double precision. padded() lays the
 * input out as position-major rows with one zero row on each side, which is the layout process()
 * is handed. windowOf() names the three input positions that each output reads for stride 1 or 2.
 * checkStage fills the taps, bias and input with seeded random values and runs process twice, so
 * that state left over from the first call would show. It then compares every output channel with
 * bias plus the tap sums, rectified when the stage rectifies. The parameterised tests run once for
 * each product path.
 */
#include "network/ConvStage.h"

#include "NetworkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace
{
// Input positions that output position j reads: j-1, j, j+1 for stride 1 (zero outside), 2j, 2j+1,
// 2j+2 for stride 2 (zero past the last band only); the tap meeting the highest position is tap 0.
std::vector<int> windowOf (int j, int stride)
{
    // Example: stride 2 at j = 3 gives {8, 7, 6}. Stride 1 at j = 0 gives {1, 0, -1}, and -1 falls
    // on the leading zero row.
    return stride == 1 ? std::vector<int> { j + 1, j, j - 1 } : std::vector<int> { 2 * j + 2, 2 * j + 1, 2 * j };
}

// Positions one after the other, with a row of zeros before the first and after the last.
std::vector<float> padded (const std::vector<std::vector<float>>& columns)
{
    // The row width comes from the first column, so columns must not be empty. Two columns of
    // width 3 give 3 + 6 + 3 = 12 floats.
    const auto width = columns.front().size();
    std::vector<float> values (width, 0.0f);

    for (const auto& column : columns)
        values.insert (values.end(), column.begin(), column.end());

    values.insert (values.end(), width, 0.0f);
    return values;
}

template <typename Stage, int Stride, bool Rectify>
void checkStage (unsigned seed, ProductKernel::Path path)
{
    // Channel counts come from the stage's inner layer, and n is the number of positions without
    // padding.
    constexpr int cin = decltype (Stage::layer)::numInputs;
    constexpr int cout = decltype (Stage::layer)::numOutputs;
    constexpr int n = Stage::numInputs;

    auto stage = std::make_unique<Stage>();
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    for (auto& tap : stage->layer.taps)
        for (Eigen::Index i = 0; i < tap.size(); ++i)
            tap.data()[i] = uniform (rng);

    for (Eigen::Index i = 0; i < stage->layer.bias.size(); ++i)
        stage->layer.bias.data()[i] = uniform (rng);

    std::vector<std::vector<float>> columns (n, std::vector<float> (cin));

    for (auto& column : columns)
        for (auto& v : column)
            v = uniform (rng);

    // An earlier frame must not leak into this one.
    stage->process (padded (columns).data(), path);
    for (auto& column : columns)
        for (auto& v : column)
            v = uniform (rng);

    // Only this second call's input is used for the expected values below.
    stage->process (padded (columns).data(), path);
    // With stride 2, 128 positions give 64 outputs.
    ASSERT_EQ (Stage::numOutputs, n / Stride);

    for (int j = 0; j < Stage::numOutputs; ++j)
    {
        const auto window = windowOf (j, Stride);

        for (int c = 0; c < cout; ++c)
        {
            double sum = stage->layer.bias (0, c);

            for (int k = 0; k < 3; ++k)
            {
                const int position = window[static_cast<std::size_t> (k)];

                // Positions outside 0 .. n-1 are padding and add nothing. For stride 2 this only
                // happens at 2j + 2 == n on the last output.
                if (position < 0 || position >= n)
                    continue;

                for (int r = 0; r < cin; ++r)
                    sum += static_cast<double> (columns[static_cast<std::size_t> (position)][static_cast<std::size_t> (r)])
                           * stage->layer.taps[static_cast<std::size_t> (k)](r, c);
            }

            // Rectified stages compare against max(sum, 0).
            const double expected = Rectify ? std::max (sum, 0.0) : sum;
            // The bound allows for single-precision accumulation over up to 32 × 3 terms.
            ASSERT_NEAR (stage->getOutput (j)[c], expected, 1.0e-4)
                << "position " << j << " channel " << c;
        }
    }
}

using ConvStagePaths = networktest::ProductPathTest;

TEST_P (ConvStagePaths, EncoderStagesMatchPaddedConvolution)
{
    // Each stage gets its own seed. The channel counts run 1 → 16 → 32 → 64.
    checkStage<ConvStage<1, 16, 3, 128, 1, false>, 1, false> (1u, GetParam());
    checkStage<ConvStage<16, 16, 3, 128, 2, true>, 2, true> (2u, GetParam());
    checkStage<ConvStage<16, 32, 3, 64, 1, false>, 1, false> (3u, GetParam());
    checkStage<ConvStage<32, 32, 3, 64, 2, true>, 2, true> (4u, GetParam());
    checkStage<ConvStage<32, 64, 3, 32, 2, true>, 2, true> (5u, GetParam());
}

TEST (ConvStage, EachOutputDependsOnItsWindowOnly)
{
    // Perturb one input position at a time and record which outputs move: stride 1 reaches
    // j-1..j+1, stride 2 reaches 2j..2j+2, so band 0 and band 127 of conv1 see two bands each and
    // conv2's last position sees only inputs 126 and 127.
    auto stride1 = std::make_unique<ConvStage<1, 16, 3, 128, 1, false>>();
    // Both stages take one input channel, so a probe is one value per position and getOutput(j)[0]
    // reads channel 0.
    auto stride2 = std::make_unique<ConvStage<1, 16, 3, 128, 2, false>>();

    // Setting every tap to one means a unit change at any input in the window changes the output
    // sum.
    for (auto* layer : { &stride1->layer.taps, &stride2->layer.taps })
        for (auto& tap : *layer)
            tap.setConstant (1.0f);

    std::vector<float> base (128, 0.0f);

    for (int stride : { 1, 2 })
    {
        auto run = [&] (const std::vector<float>& bands) {
            // With one channel, the padding is a single zero before and after the 128 bands.
            std::vector<float> input (1, 0.0f);
            input.insert (input.end(), bands.begin(), bands.end());
            input.push_back (0.0f);

            std::vector<float> result;

            if (stride == 1)
            {
                stride1->process (input.data(), ProductKernel::Path::portable);
                for (int j = 0; j < stride1->numOutputs; ++j)
                    result.push_back (stride1->getOutput (j)[0]);
            }
            else
            {
                stride2->process (input.data(), ProductKernel::Path::portable);
                for (int j = 0; j < stride2->numOutputs; ++j)
                    result.push_back (stride2->getOutput (j)[0]);
            }

            return result;
        };

        // The reference is the all-zero input. Each probe sets one band to 1 and compares against
        // it.
        const auto reference = run (base);

        for (int i = 0; i < 128; ++i)
        {
            auto perturbed = base;
            perturbed[static_cast<std::size_t> (i)] = 1.0f;
            const auto result = run (perturbed);

            for (int j = 0; j < static_cast<int> (result.size()); ++j)
            {
                const auto window = windowOf (j, stride);
                const bool inWindow = std::find (window.begin(), window.end(), i) != window.end();
                // An output must move exactly when the probed band lies in its window, and stay
                // equal otherwise.
                EXPECT_EQ (result[static_cast<std::size_t> (j)] != reference[static_cast<std::size_t> (j)], inWindow)
                    << "stride " << stride << " input " << i << " output " << j;
            }
        }
    }
}

TEST_P (ConvStagePaths, PointwiseStageHasNoPadding)
{
    const auto path = GetParam();
    // Kernel size 1 with 16 positions: each output reads only its own column. The input is still
    // passed padded, as the other stages receive it.
    auto stage = std::make_unique<ConvStage<64, 24, 1, 16, 1, false>>();
    std::mt19937 rng (6u);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    for (Eigen::Index i = 0; i < stage->layer.taps[0].size(); ++i)
        stage->layer.taps[0].data()[i] = uniform (rng);

    std::vector<std::vector<float>> columns (16, std::vector<float> (64));

    for (auto& column : columns)
        for (auto& v : column)
            v = uniform (rng);

    stage->process (padded (columns).data(), path);
    ASSERT_EQ (stage->numOutputs, 16);

    for (std::size_t p = 0; p < 16; ++p)
    {
        for (int c = 0; c < 24; ++c)
        {
            // The expected value has no bias term and comes from tap 0 alone.
            double sum = 0.0;

            for (int r = 0; r < 64; ++r)
                sum += static_cast<double> (columns[p][static_cast<std::size_t> (r)]) * stage->layer.taps[0](r, c);

            // Output p must match column p, so reading a padding row or a neighbour would miss.
            ASSERT_NEAR (stage->getOutput (static_cast<int> (p))[c], sum, 1.0e-5) << p << " " << c;
        }
    }
}
// Runs every TEST_P above once for each product path that networktest supplies.
INSTANTIATE_TEST_SUITE_P (ProductPaths, ConvStagePaths, networktest::productPaths, networktest::productPathName);
} // namespace
