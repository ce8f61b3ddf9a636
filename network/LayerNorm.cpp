#include "network/LayerNorm.h"

#include <cmath>

void layerNorm (float* output, const float* input, int n) noexcept
{
    const auto count = static_cast<float> (n);

    // Plain index-order sums in single precision, so results do not depend on the compiler's
    // vectorisation; a pairwise or vectorised order would shift them by a few ulp.
    float sum = 0.0f;

    for (int i = 0; i < n; ++i)
        sum += input[i];

    const float mean = sum / count;

    float squares = 0.0f;

    for (int i = 0; i < n; ++i)
    {
        const float deviation = input[i] - mean;
        squares += deviation * deviation;
    }

    const float variance = squares / count;

    // The floor keeps a constant input (variance 0) finite: s is then about 0.0316, not 0.
    const auto deviationScale = static_cast<float> (std::sqrt (static_cast<double> (variance) + 0.001));

    for (int i = 0; i < n; ++i)
        output[i] = (input[i] - mean) / deviationScale;
}
