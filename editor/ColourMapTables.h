#pragma once

// matplotlib's published 256-entry colour maps, rows of (red, green, blue) in [0, 1], low end
// first; constant data, readable from any thread.
extern const float kMagmaTable[256][3];
extern const float kInfernoTable[256][3];
