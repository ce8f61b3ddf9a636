/*
 * Tests decodeBase64Floats, which appends to a vector the floats read from a base64 text as
 * little-endian 32-bit words. A table of short texts pins where decoding stops and that partial
 * words are dropped. Texts the size of the weight set, made by networktest's JUCE encoder, must
 * round-trip with the expected padding. Edge values and random bit patterns must survive bit for
 * bit and leave earlier contents in place.
 */
#include "network/WeightDecoding.h"

#include "NetworkTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

namespace
{
// Comparing raw bits means NaN payloads must match and 0 and -0 stay distinct, which float
// equality would blur.
std::uint32_t bitsOf (float value)
{
    std::uint32_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

std::vector<std::uint32_t> decodeBits (const std::string& text)
{
    std::vector<float> values;
    decodeBase64Floats (text, values);

    std::vector<std::uint32_t> bits;

    for (const float v : values)
        bits.push_back (bitsOf (v));

    return bits;
}

struct DecodeCase
{
    const char* name;
    std::string text;
    std::vector<std::uint32_t> expectedBits;
};

TEST (DecodeBase64Floats, TableOfTexts)
{
    // 64 'A' characters decode to 48 zero bytes, 12 zero floats; the line break after them stops
    // decoding, so the text after it adds nothing.
    const std::string sixtyFourChars (64, 'A');

    // Only whole four-byte words become values: 8 characters give 6 bytes, so one float, and the
    // other 2 bytes are dropped.
    const DecodeCase cases[] = {
        { "empty text", "", {} },
        { "first character outside the alphabet", "=AACAPw==", {} },
        { "bytes 00 00 80 3F are 1.0", "AACAPw==", { 0x3f800000u } },
        { "unpadded text", "AACAPw", { 0x3f800000u } },
        { "little-endian: first byte least significant", "AQIDBA==", { 0x04030201u } },
        { "two values, one padding character", "AACAPwAAAEA=", { 0x3f800000u, 0x40000000u } },
        { "decoding stops at the first padding", "AACAPw==AAAAQA==", { 0x3f800000u } },
        { "8 characters: 6 bytes, the trailing 2 dropped", "AACAPwAA", { 0x3f800000u } },
        { "alphabet ends at 62 '+' and 63 '/'", "+/+/+/+/", { 0xfbbffffbu } },
        { "line break ends the input", sixtyFourChars + "\n" + "AACAPw==", std::vector<std::uint32_t> (12, 0u) },
        { "space ends the input", "AACAPw== AACAPw==", { 0x3f800000u } },
        { "zero character ends the input", std::string ("AACAPw") + '\0' + "AACAPw", { 0x3f800000u } },
        { "bytes above 127 end the input", "AACAPw\xc3\xa9"
                                           "AACAPw",
          { 0x3f800000u } },
    };

    for (const auto& c : cases)
        EXPECT_EQ (decodeBits (c.text), c.expectedBits) << c.name;
}

TEST (DecodeBase64Floats, PaddedTextSizesOfTheWeightSet)
{
    // 88 characters (2 '='), 172 (1 '='), 344 (2 '='), 256 (none): 16, 32, 64 and 48 values.
    std::mt19937 rng (3u);
    std::uniform_real_distribution<float> uniform (-1.0f, 1.0f);

    // 16 values are 64 bytes; 64 mod 3 = 1 needs two '=', and 22 groups of four make 88
    // characters. 48 values are 192 bytes, a multiple of 3, so there is no padding.
    for (const auto& [numValues, numCharacters, numPadding] : { std::tuple { 16, 88, 2 }, std::tuple { 32, 172, 1 },
                                                                std::tuple { 64, 344, 2 }, std::tuple { 48, 256, 0 } })
    {
        std::vector<float> values (static_cast<std::size_t> (numValues));

        for (auto& v : values)
            v = uniform (rng);

        const auto text = networktest::encodeFloats (values);
        ASSERT_EQ (static_cast<int> (text.size()), numCharacters);
        ASSERT_EQ (static_cast<int> (std::count (text.begin(), text.end(), '=')), numPadding);

        std::vector<float> decoded;
        decodeBase64Floats (text, decoded);
        EXPECT_EQ (decoded, values) << numCharacters << " characters";
    }
}

TEST (DecodeBase64Floats, EveryBitPatternSurvivesAndValuesAreAppended)
{
    // Signed zeros, the smallest denormal, the largest finite value, an infinity and an inexact
    // fraction, each of which must keep its exact bits.
    std::vector<float> values { 0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::infinity(), 1.0f / 3.0f };
    std::mt19937 rng (11u);

    for (int i = 0; i < 250; ++i)
    {
        // Random bit patterns, NaN payloads included; compared as bits below.
        const std::uint32_t bits = rng();
        float v;
        std::memcpy (&v, &bits, sizeof (v));
        values.push_back (v);
    }

    // Prefilled to show that decoding appends after existing values rather than replacing them.
    std::vector<float> destination { 42.0f, -1.5f };
    decodeBase64Floats (networktest::encodeFloats (values), destination);

    ASSERT_EQ (destination.size(), values.size() + 2);
    EXPECT_EQ (destination[0], 42.0f);
    EXPECT_EQ (destination[1], -1.5f);

    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ (bitsOf (destination[i + 2]), bitsOf (values[i])) << i;
}
} // namespace
