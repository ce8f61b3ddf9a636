#pragma once

// GCC 12 at -O3 reports a loop past the end of an array inside Eigen's row-major matrix-vector
// kernel for fixed sizes, in a remainder loop that never runs for them.
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic push
 #pragma GCC diagnostic ignored "-Waggressive-loop-optimizations"
#endif
#include <Eigen/Core>
#if defined(__GNUC__) && ! defined(__clang__)
 #pragma GCC diagnostic pop
#endif

// The AVX2/FMA kernel is compiled for x86-64 only; elsewhere every product takes the portable path.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
 #define OSTREL2_PRODUCT_KERNEL 1
#else
 #define OSTREL2_PRODUCT_KERNEL 0
#endif

// ProductKernel: output = bias + input x taps for the network's layers, on AVX2 with FMA where the
// CPU has them (checked once per process), else on Eigen's fixed-size products; dimensionless.
// Audio-thread safe: no allocation, no lock, no shared state.
class ProductKernel
{
public:
    /** The code that computes a network's products; a network keeps the one it was built with. */
    enum class Path
    {
        portable, ///< Eigen's products, on any CPU
        avx2Fma   ///< the AVX2/FMA kernel, for the shapes that fit it
    };

    /** avx2Fma where this build has the kernel and the CPU runs it, else portable. */
    static Path fastest() noexcept;

    /** Whether path can run in this build on this CPU. */
    static bool runs (Path path) noexcept;

    /** Whether a product of these sizes can run on the kernel. */
    static constexpr bool fits (int depth, int width) noexcept { return depth % 8 == 0 && width % 4 == 0; }

    /** The layers' one product: for r < Rows and c < Width, output[r * OutputStride + c] = bias[c]
        + the sum over i < Depth of input[r * InputStride + i] * taps[c * Depth + i] (taps
        column-major, one column per output). Taps and bias 16-byte aligned; path must run().
        Shapes that do not fit the kernel take the portable path. */
    template <int Rows, int Depth, int Width, int InputStride = Depth, int OutputStride = Width>
    static void multiply (Path path, const float* input, const float* taps, const float* bias, float* output) noexcept
    {
#if OSTREL2_PRODUCT_KERNEL
        if constexpr (fits (Depth, Width))
        {
            if (path == Path::avx2Fma)
            {
                multiplyAvx2Fma (input, Rows, InputStride, Depth, taps, bias, Width, output, OutputStride);
                return;
            }
        }
#endif
        (void) path;

        using Inputs = Eigen::Map<const Eigen::Matrix<float, Rows, Depth, Eigen::RowMajor>, Eigen::Unaligned,
                                  Eigen::OuterStride<InputStride>>;
        using Taps = Eigen::Map<const Eigen::Matrix<float, Depth, Width>, Eigen::Aligned16>;
        using Bias = Eigen::Map<const Eigen::Matrix<float, 1, Width>, Eigen::Aligned16>;
        using Outputs = Eigen::Map<Eigen::Matrix<float, Rows, Width, Eigen::RowMajor>, Eigen::Unaligned,
                                   Eigen::OuterStride<OutputStride>>;

        Outputs result (output);
        result = Bias (bias).template replicate<Rows, 1>();
        result.noalias() += Inputs (input) * Taps (taps);
    }

#if OSTREL2_PRODUCT_KERNEL
    /** The kernel alone, for any sizes that fit(), in the layout of multiply(); only where
        runs (Path::avx2Fma). */
    static void multiplyAvx2Fma (const float* input, int rows, int inputStride, int depth, const float* taps,
                                 const float* bias, int width, float* output, int outputStride) noexcept;
#endif
};
