#pragma once

// layerNorm: zero mean, unit variance over n floats, no scale or shift (variance floor 0.001);
// rectify: max(x, 0) with NaN -> 0. Pure functions, real-time safe, any thread.
void layerNorm (float* output, const float* input, int n) noexcept;

inline float rectify (float x) noexcept
{
    return x > 0.0f ? x : 0.0f;
}

inline void rectify (float* output, const float* input, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        output[i] = rectify (input[i]);
}
