#pragma once

// ProductKernel: output = bias + input x taps for the network's layers on AVX2 with FMA, where the
// CPU has them (checked once per process); dimensionless. Audio-thread safe: no allocation, no lock.
class ProductKernel
{
public:
    /** True when the kernel runs on this CPU and has not been switched off. */
    static bool isActive() noexcept;

    /** Switches the kernel off (or back on where the CPU has it), so that tests can compare the
        two paths; any thread, takes effect at the next product. */
    static void setEnabled (bool shouldBeEnabled) noexcept;

    /** For r < rows and c < width: output[r * outputStride + c] = bias[c] + the sum over i < depth
        of input[r * inputStride + i] * taps[c * depth + i] (taps column-major, one column per
        output). depth must be a multiple of 8 and width of 4. Call only while isActive(). */
    static void multiply (const float* input, int rows, int inputStride, int depth, const float* taps,
                          const float* bias, int width, float* output, int outputStride) noexcept;

    /** Whether a product of these sizes can run on the kernel. */
    static constexpr bool fits (int depth, int width) noexcept { return depth % 8 == 0 && width % 4 == 0; }
};
