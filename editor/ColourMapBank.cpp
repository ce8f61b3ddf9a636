/*
 * Builds the four colour maps once, from two shared 256-row tables and two short local stop lists;
 * each map holds its own copy of the rows.
 */
#include "editor/ColourMapBank.h"

#include "editor/ColourMapTables.h"

namespace
{
// Appends each row, so filling the same map twice would add entries rather than replace them;
// numEntries follows the vector size.
template <size_t numRows>
void fill (ColourMap& map, const float (&rows)[numRows][3])
{
    for (const auto& row : rows)
        map.entries.push_back ({ row[0], row[1], row[2] });

    map.numEntries = (int) map.entries.size();
}

// clang-format off
constexpr float blueToRedStops[9][3] = {
    { 0.0f, 0.0f, 0.5f }, { 0.0f, 0.0f, 1.0f }, { 0.0f, 0.5f, 1.0f }, { 0.0f, 1.0f, 1.0f }, { 0.5f, 1.0f, 0.5f },
    { 1.0f, 1.0f, 0.0f }, { 1.0f, 0.5f, 0.0f }, { 1.0f, 0.0f, 0.0f }, { 0.5f, 0.0f, 0.0f },
};

constexpr float blackToCyanStops[3][3] = {
    { 0.0f, 0.0f, 0.0f }, { 0.0f, 0.5f, 0.7f }, { 0.0f, 1.0f, 1.0f },
};
// clang-format on
} // namespace

ColourMapBank::ColourMapBank()
{
    fill (inferno, kInfernoTable);
    fill (magma, kMagmaTable);
    fill (blueToRed, blueToRedStops);
    fill (blackToCyan, blackToCyanStops);
}
