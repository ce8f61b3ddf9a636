/*
 * Draws a deterministic weight set in which each value depends only on the seed, its text index
 * and its position, so a given seed always yields the same texts. seededValues walks the layers of
 * WeightLayout and emits two texts per layer. encodeAll turns those texts into the little-endian
 * base64 strings that DereverbNetwork takes. fnv1a64 fingerprints the strings so a test can
 * confirm they match the ones a fixture was made from. readFloats reads fixture files in the byte
 * order encodeFloats writes, and ProductPathTest with productPaths and productPathName runs a
 * suite once per product path.
 */
#pragma once

// Helpers shared by the network tests: a seeded full-shape weight set in the layout of WeightLayout
// (the same generator as tools/ostrel2tools/training/make_parity_fixture.py), base64 encoding
// through JUCE (independent of the decoder under test) and fixture file reading.

#include "network/ProductKernel.h"
#include "network/WeightLayout.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace networktest
{
// Stateless mixer: each output depends only on its counter, so values can be drawn in any order
// and still match another generator using the same counters.
inline std::uint64_t splitmix64 (std::uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Steps e up until 4^e reaches fanIn. For fan-in 48: 1, 4 and 16 are below it and 64 is not,
// giving 3. A fan-in of 1 or less gives 0.
inline int scaleExponent (int fanIn)
{
    int e = 0;

    while ((1 << (2 * e)) < fanIn)
        ++e;

    return e;
}

// Value i of text t: an exact float32 in [-2^-e, 2^-e), 4^e >= fan-in of the text's layer.
inline std::vector<std::vector<float>> seededValues (std::uint64_t seed)
{
    std::vector<std::vector<float>> texts;

    for (int layer = 0; layer < WeightLayout::numLayers; ++layer)
    {
        const auto shape = WeightLayout::layer (layer);
        // The scale is 2^-e for fan-in kernel × inputs; for kernel 3 and 16 inputs, fan-in 48
        // gives e = 3 and a scale of 1/8.
        const float scale = std::ldexp (1.0f, -scaleExponent (shape.kernel * shape.numInputs));
        // Part 0 holds the layer's taps and part 1 holds one value per output, in that order for
        // every layer.
        const int counts[2] = { shape.numTaps(), shape.numOutputs };

        for (int part = 0; part < 2; ++part)
        {
            // Texts alternate taps, then outputs, layer by layer; layer 3's taps are text 6 and
            // its outputs text 7.
            const auto textIndex = static_cast<std::uint64_t> (2 * layer + part);
            std::vector<float> values;

            for (int i = 0; i < counts[part]; ++i)
            {
                // The seed's low 32 bits go above bit 32, the text index from bit 20 and the value
                // index below that; counters stay distinct while i is under 2^20 and the text
                // index under 2^12.
                const auto counter = (seed << 32) | (textIndex << 20) | static_cast<std::uint64_t> (i);
                // The top 24 bits of the hash, less 2^23, give an integer in [-2^23, 2^23).
                const auto mantissa = static_cast<std::int64_t> (splitmix64 (counter) >> 40) - (std::int64_t (1) << 23);
                // That integer times 2^-23 lies in [-1, 1) and is exact in float32; multiplying by
                // the power-of-two scale keeps it exact.
                values.push_back ((static_cast<float> (mantissa) * std::ldexp (1.0f, -23)) * scale);
            }

            texts.push_back (std::move (values));
        }
    }

    return texts;
}

// Writes each float's bits least significant byte first, whatever the host order. For example, 16
// values make 64 bytes, which encode to 88 characters.
inline std::string encodeFloats (const std::vector<float>& values)
{
    std::vector<unsigned char> bytes;

    for (const float value : values)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &value, sizeof (bits));

        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back (static_cast<unsigned char> ((bits >> shift) & 0xffu));
    }

    return juce::Base64::toBase64 (bytes.data(), bytes.size()).toStdString();
}

inline std::vector<std::string> encodeAll (const std::vector<std::vector<float>>& values)
{
    std::vector<std::string> texts;

    for (const auto& v : values)
        texts.push_back (encodeFloats (v));

    return texts;
}

// Appends a newline after each text, so the split between texts counts: {"ab","c"} and {"a","bc"}
// hash differently. Each byte is XORed in, then the hash is multiplied, wrapping mod 2^64.
inline std::uint64_t fnv1a64 (const std::vector<std::string>& texts)
{
    std::uint64_t hash = 0xCBF29CE484222325ull;

    auto add = [&hash] (unsigned char byte) { hash = (hash ^ byte) * 0x100000001B3ull; };

    for (const auto& text : texts)
    {
        for (const char c : text)
            add (static_cast<unsigned char> (c));

        add ('\n');
    }

    return hash;
}

// A test run once per product path, each asked for explicitly; a path this CPU cannot run is
// reported skipped.
class ProductPathTest : public ::testing::TestWithParam<ProductKernel::Path>
{
protected:
    // Skipping in SetUp stops the test body from running on a path this CPU lacks.
    void SetUp() override
    {
        if (! ProductKernel::runs (GetParam()))
            GTEST_SKIP() << "this CPU has no AVX2 with FMA";
    }
};

// The AVX2 path comes first, then the portable one; productPathName turns each into the instance's
// name suffix.
inline const auto productPaths = ::testing::Values (ProductKernel::Path::avx2Fma, ProductKernel::Path::portable);

inline std::string productPathName (const ::testing::TestParamInfo<ProductKernel::Path>& info)
{
    return info.param == ProductKernel::Path::avx2Fma ? "Avx2Kernel" : "PortablePath";
}

inline std::string dataPath (const std::string& name)
{
    // OSTREL2_SOURCE_DIR has to be defined by the build for this to compile.
    return std::string (OSTREL2_SOURCE_DIR) + "/tests/network/data/" + name;
}

// A file that cannot be opened gives an empty vector. Trailing bytes short of a full float are
// dropped.
inline std::vector<float> readFloats (const std::string& name)
{
    std::ifstream file (dataPath (name), std::ios::binary);
    std::vector<char> bytes ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
    std::vector<float> values;

    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
    {
        std::uint32_t bits = 0;

        for (std::size_t b = 0; b < 4; ++b)
            bits |= static_cast<std::uint32_t> (static_cast<unsigned char> (bytes[i + b])) << (8 * b);

        float value;
        std::memcpy (&value, &bits, sizeof (value));
        values.push_back (value);
    }

    return values;
}
} // namespace networktest
