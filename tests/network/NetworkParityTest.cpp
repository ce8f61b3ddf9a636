#include "network/DereverbNetwork.h"
#include "network/ProductKernel.h"

#include "NetworkTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace
{
std::map<std::string, std::string> readFixtureInfo()
{
    std::ifstream file (networktest::dataPath ("parity_fixture.txt"));
    std::map<std::string, std::string> info;
    std::string line;

    while (std::getline (file, line))
    {
        if (line.empty() || line[0] == '#')
            continue;

        std::istringstream fields (line);
        std::string key, value;
        fields >> key >> value;
        info[key] = value;
    }

    return info;
}

// Largest differences measured against the PyTorch twin (CPU, float32): 4.8e-7 on the sigmoid
// outputs and 1.9e-6 on the logits; the same with contraction into FMA and AVX kernels. The bounds
// leave about four times that for other summation orders.
constexpr float outputTolerance = 2.0e-6f;
constexpr float logitTolerance = 1.0e-5f;

// Both product paths: the AVX2 kernel (where this CPU has it) and the portable one.
using DereverbNetworkParity = networktest::ProductPathTest;

TEST_P (DereverbNetworkParity, MatchesPyTorchTwinFrameByFrame)
{
    auto info = readFixtureInfo();
    ASSERT_FALSE (info.empty()) << "fixture missing: run ostrel2tools.training.make_parity_fixture";

    const auto seed = std::stoull (info.at ("seed"));
    const int numFrames = std::stoi (info.at ("frames"));
    const int resetBefore = std::stoi (info.at ("reset_before_frame"));

    const auto texts = networktest::encodeAll (networktest::seededValues (seed));
    ASSERT_EQ (std::stoull (info.at ("texts_fnv1a64"), nullptr, 16), networktest::fnv1a64 (texts))
        << "the texts differ from those the fixture was made from";

    const auto features = networktest::readFloats ("parity_features.f32");
    const auto logits = networktest::readFloats ("parity_logits.f32");
    const auto outputs = networktest::readFloats ("parity_outputs.f32");
    const auto numValues = static_cast<std::size_t> (numFrames) * 128;
    ASSERT_EQ (features.size(), numValues);
    ASSERT_EQ (logits.size(), numValues);
    ASSERT_EQ (outputs.size(), numValues);

    auto network = std::make_unique<DereverbNetwork> (texts, GetParam());
    ASSERT_EQ (network->getProductPath(), GetParam());
    network->reset();

    float maxOutputError = 0.0f, maxLogitError = 0.0f;

    for (int t = 0; t < numFrames; ++t)
    {
        if (t == resetBefore)
            network->reset();

        const auto offset = static_cast<std::size_t> (t) * 128;
        network->process (features.data() + offset);

        for (std::size_t k = 0; k < 128; ++k)
        {
            const float outputError = std::abs (network->output[k] - outputs[offset + k]);
            const float logitError = std::abs (network->outDense.output (0, static_cast<Eigen::Index> (k)) - logits[offset + k]);
            maxOutputError = std::max (maxOutputError, outputError);
            maxLogitError = std::max (maxLogitError, logitError);

            ASSERT_LE (outputError, outputTolerance) << "frame " << t << " band " << k;
            ASSERT_LE (logitError, logitTolerance) << "frame " << t << " band " << k;
        }
    }

    RecordProperty ("max_output_error", std::to_string (maxOutputError));
    RecordProperty ("max_logit_error", std::to_string (maxLogitError));
    std::cout << "parity (" << (GetParam() == ProductKernel::Path::avx2Fma ? "AVX2 kernel" : "portable path") << "): max |output error| "
              << maxOutputError << ", max |logit error| " << maxLogitError << std::endl;
}

INSTANTIATE_TEST_SUITE_P (ProductPaths, DereverbNetworkParity, networktest::productPaths, networktest::productPathName);

// Two networks of one process, one per path, stepped in turn as two plug-in instances in a host
// would be: each keeps the path it was built with. The paths round differently (fused multiply-adds
// against separate ones), so their outputs differ, but only by rounding.
TEST (DereverbNetworkPaths, EachNetworkKeepsItsOwnPath)
{
    if (! ProductKernel::runs (ProductKernel::Path::avx2Fma))
        GTEST_SKIP() << "this CPU has no AVX2 with FMA";

    const auto texts = networktest::encodeAll (networktest::seededValues (3u));
    auto kernel = std::make_unique<DereverbNetwork> (texts, ProductKernel::Path::avx2Fma);
    auto portable = std::make_unique<DereverbNetwork> (texts, ProductKernel::Path::portable);
    EXPECT_EQ (kernel->getProductPath(), ProductKernel::Path::avx2Fma);
    EXPECT_EQ (portable->getProductPath(), ProductKernel::Path::portable);

    const auto features = networktest::readFloats ("parity_features.f32");
    ASSERT_GE (features.size(), std::size_t (20 * 128));
    float largest = 0.0f;

    for (std::size_t t = 0; t < 20; ++t)
    {
        kernel->process (features.data() + 128 * t);
        portable->process (features.data() + 128 * t);

        for (std::size_t k = 0; k < 128; ++k)
            largest = std::max (largest, std::abs (kernel->outDense.output (0, (Eigen::Index) k) - portable->outDense.output (0, (Eigen::Index) k)));
    }

    EXPECT_GT (largest, 0.0f) << "both networks computed on the same path";
    EXPECT_LE (largest, 2.0f * logitTolerance);
}
} // namespace
