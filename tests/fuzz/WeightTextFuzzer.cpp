// libFuzzer target: decodeBase64Floats on arbitrary text. Checked against an independent decoder
// (RFC 4648 by table, bytes first): the same number of values, bit for bit the same values, and
// whatever was in the destination before stays in front.
#include "network/WeightDecoding.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Maps one character to its 6-bit value in the standard base64 alphabet; every other character,
// '=' padding included, gives -1, which is what ends the reference decoding.
int sextet (unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

std::vector<std::uint32_t> referenceWords (const std::string& text)
{
    std::vector<int> values;

    // Reading stops at the first character outside the alphabet, so padding and all that follows
    // it count for nothing: "QUJD=QUJD" decodes only "QUJD".
    for (const auto c : text)
    {
        const auto v = sextet ((unsigned char) c);

        if (v < 0)
            break;

        values.push_back (v);
    }

    std::vector<unsigned char> bytes;

    // Each group of up to four sextets gives one byte per sextet after the first. A single
    // leftover sextet gives nothing, two give one byte and three give two. For example, "QUI" is
    // a=16, b=20, c=8, which gives the bytes 0x41 and 0x42.
    for (std::size_t i = 0; i + 1 < values.size(); i += 4)
    {
        const auto a = values[i], b = values[i + 1];
        const auto c = i + 2 < values.size() ? values[i + 2] : -1;
        const auto d = i + 3 < values.size() ? values[i + 3] : -1;

        bytes.push_back ((unsigned char) ((a << 2) | (b >> 4)));

        if (c >= 0)
            bytes.push_back ((unsigned char) (((b & 15) << 4) | (c >> 2)));

        if (c >= 0 && d >= 0)
            bytes.push_back ((unsigned char) (((c & 3) << 6) | d));
    }

    std::vector<std::uint32_t> words;

    // Bytes are packed into 32-bit words least significant first, and the last one to three bytes
    // that do not fill a word are dropped.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4)
        words.push_back ((std::uint32_t) bytes[i] | ((std::uint32_t) bytes[i + 1] << 8)
                         | ((std::uint32_t) bytes[i + 2] << 16) | ((std::uint32_t) bytes[i + 3] << 24));

    return words;
}

[[noreturn]] void fail (const char* what)
{
    std::fprintf (stderr, "weight text fuzzer: %s\n", what);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string text (reinterpret_cast<const char*> (data), size);

    // Two values preloaded so that the check can see the decoder appends rather than replaces.
    std::vector<float> decoded { 1.5f, -2.0f };
    decodeBase64Floats (text, decoded);

    const auto expected = referenceWords (text);

    if (decoded.size() != expected.size() + 2)
        fail ("value count differs from the reference decoder");

    if (decoded[0] != 1.5f || decoded[1] != -2.0f)
        fail ("values already in the destination were changed");

    for (std::size_t i = 0; i < expected.size(); ++i)
    {
        std::uint32_t bits;
        // Compared as bit patterns, not with float ==, so a NaN must match its exact payload and
        // -0.0 must not pass for 0.0.
        std::memcpy (&bits, &decoded[i + 2], sizeof (bits));

        if (bits != expected[i])
            fail ("a value differs from the reference decoder");
    }

    return 0;
}
