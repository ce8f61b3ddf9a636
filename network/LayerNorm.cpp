#include "network/LayerNorm.h"

#include <cmath>

namespace
{
constexpr int numLanes = 8;

// Element i goes to running sum i mod 8, and the eight sums are combined pairwise at the end. The
// order is written out, so neither the compiler's vectorisation nor its flags change the result,
// and the eight independent chains keep the adder busy where a single chain in index order waits
// on every addition. The result is that of an index-order sum within float rounding (pairwise
// summation is, if anything, the more accurate).
template <typename Term>
float sumInLanes (const float* input, int n, Term&& term) noexcept
{
    float lanes[numLanes] {};
    int i = 0;

    for (; i + numLanes <= n; i += numLanes)
        for (int lane = 0; lane < numLanes; ++lane)
            lanes[lane] += term (input[i + lane]);

    for (int lane = 0; i < n; ++i, ++lane)
        lanes[lane] += term (input[i]);

    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}
} // namespace

void layerNorm (float* output, const float* input, int n) noexcept
{
    const auto count = static_cast<float> (n);
    const float mean = sumInLanes (input, n, [] (float x) { return x; }) / count;

    const float variance = sumInLanes (input, n, [mean] (float x) {
                               const float deviation = x - mean;
                               return deviation * deviation;
                           })
                           / count;

    // The floor keeps a constant input (variance 0) finite: s is then about 0.0316, not 0.
    const auto deviationScale = static_cast<float> (std::sqrt (static_cast<double> (variance) + 0.001));

    for (int i = 0; i < n; ++i)
        output[i] = (input[i] - mean) / deviationScale;
}
