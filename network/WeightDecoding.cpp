#include "network/WeightDecoding.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace
{
std::array<int, 256> makeDecodingTable()
{
    std::array<int, 256> table {};
    table.fill (-1);

    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    for (int value = 0; value < 64; ++value)
        table[static_cast<unsigned char> (alphabet[value])] = value;

    return table;
}
} // namespace

void decodeBase64Floats (const std::string& text, std::vector<float>& destination)
{
    const auto table = makeDecodingTable();

    std::vector<unsigned char> bytes;
    bytes.reserve (text.size() / 4 * 3 + 3);

    std::uint32_t accumulator = 0;
    int pendingBits = -8;

    for (const char character : text)
    {
        const int value = table[static_cast<unsigned char> (character)];

        // Padding, white space or anything else outside the alphabet ends the data.
        if (value < 0)
            break;

        accumulator = (accumulator << 6) | static_cast<std::uint32_t> (value);
        pendingBits += 6;

        if (pendingBits >= 0)
        {
            bytes.push_back (static_cast<unsigned char> ((accumulator >> pendingBits) & 0xffu));
            pendingBits -= 8;
        }
    }

    // A trailing group of fewer than four bytes is not a value; it is dropped.
    const auto numValues = bytes.size() / 4;
    destination.reserve (destination.size() + numValues);

    for (std::size_t i = 0; i < numValues; ++i)
    {
        const auto* group = bytes.data() + 4 * i;

        // Assembled by shifts so the result is the same on any host byte order.
        const auto bits = static_cast<std::uint32_t> (group[0])
                          | (static_cast<std::uint32_t> (group[1]) << 8)
                          | (static_cast<std::uint32_t> (group[2]) << 16)
                          | (static_cast<std::uint32_t> (group[3]) << 24);

        float value;
        std::memcpy (&value, &bits, sizeof (value));
        destination.push_back (value);
    }
}
