#include "network/ProductKernel.h"

#if OSTREL2_PRODUCT_KERNEL
 #include <immintrin.h>
#endif

namespace
{
#if OSTREL2_PRODUCT_KERNEL
// The build targets baseline x86-64 so that the plug-in loads on any 64-bit PC; only these
// functions use AVX2 and FMA, and only on a CPU (and OS) that has them.
bool cpuHasAvx2Fma() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
}

// The four columns' eight-lane sums as one vector of four.
__attribute__ ((target ("avx2,fma"))) inline __m128 sumLanes (__m256 a0, __m256 a1, __m256 a2, __m256 a3) noexcept
{
    const __m256 pairs = _mm256_hadd_ps (_mm256_hadd_ps (a0, a1), _mm256_hadd_ps (a2, a3));
    return _mm_add_ps (_mm256_castps256_ps128 (pairs), _mm256_extractf128_ps (pairs, 1));
}

// R rows times four columns: each weight loaded serves R rows, each input load four columns.
template <int R>
__attribute__ ((target ("avx2,fma"))) inline void multiplyBlock (const float* input, int inputStride, int depth,
                                                                 const float* taps, const float* bias, int width,
                                                                 float* output, int outputStride) noexcept
{
    for (int c = 0; c < width; c += 4)
    {
        const float* column = taps + static_cast<long> (c) * depth;
        __m256 acc[static_cast<unsigned> (R)][4];

        for (int r = 0; r < R; ++r)
            for (int j = 0; j < 4; ++j)
                acc[r][j] = _mm256_setzero_ps();

        for (int i = 0; i < depth; i += 8)
        {
            __m256 w[4];

            for (int j = 0; j < 4; ++j)
                w[j] = _mm256_loadu_ps (column + j * depth + i);

            for (int r = 0; r < R; ++r)
            {
                const __m256 x = _mm256_loadu_ps (input + r * inputStride + i);

                for (int j = 0; j < 4; ++j)
                    acc[r][j] = _mm256_fmadd_ps (x, w[j], acc[r][j]);
            }
        }

        const __m128 b = _mm_loadu_ps (bias + c);

        for (int r = 0; r < R; ++r)
            _mm_storeu_ps (output + r * outputStride + c, _mm_add_ps (b, sumLanes (acc[r][0], acc[r][1], acc[r][2], acc[r][3])));
    }
}

// Measured: three lines (192 bytes) per column; more only compete with the loads of the product.
constexpr int prefetchLinesPerColumn = 3;

// One row, eight columns at a time: the matrix-vector products of the dense layers, which stream
// all their weights once per frame.
__attribute__ ((target ("avx2,fma"))) void multiplyRow (const float* input, int depth, const float* taps,
                                                        const float* bias, int width, float* output) noexcept
{
    int c = 0;

    for (; c + 8 <= width; c += 8)
    {
        const float* column = taps + static_cast<long> (c) * depth;
        __m256 acc[8];

        for (auto& a : acc)
            a = _mm256_setzero_ps();

        // Each column is a stream of a few hundred bytes, over before the hardware prefetcher has
        // learnt it when the weights come from memory; asking for the head of each of the next
        // eight columns starts those streams early.
        const auto* next = reinterpret_cast<const char*> (column + 8 * depth);

        for (int j = 0; j < 8; ++j)
            for (int line = 0; line < prefetchLinesPerColumn; ++line)
                _mm_prefetch (next + static_cast<long> (j) * depth * 4 + 64 * line, _MM_HINT_T1);

        for (int i = 0; i < depth; i += 8)
        {
            const __m256 x = _mm256_loadu_ps (input + i);

            for (int j = 0; j < 8; ++j)
                acc[j] = _mm256_fmadd_ps (x, _mm256_loadu_ps (column + j * depth + i), acc[j]);
        }

        _mm_storeu_ps (output + c, _mm_add_ps (_mm_loadu_ps (bias + c), sumLanes (acc[0], acc[1], acc[2], acc[3])));
        _mm_storeu_ps (output + c + 4, _mm_add_ps (_mm_loadu_ps (bias + c + 4), sumLanes (acc[4], acc[5], acc[6], acc[7])));
    }

    if (c < width)
        multiplyBlock<1> (input, depth, depth, taps + static_cast<long> (c) * depth, bias + c, width - c, output + c, 0);
}
#endif
} // namespace

bool ProductKernel::runs (Path path) noexcept
{
#if OSTREL2_PRODUCT_KERNEL
    static const bool cpuHasKernel = cpuHasAvx2Fma();
    return path == Path::portable || cpuHasKernel;
#else
    return path == Path::portable;
#endif
}

ProductKernel::Path ProductKernel::fastest() noexcept
{
    return runs (Path::avx2Fma) ? Path::avx2Fma : Path::portable;
}

#if OSTREL2_PRODUCT_KERNEL
void ProductKernel::multiplyAvx2Fma (const float* input, int rows, int inputStride, int depth, const float* taps,
                                     const float* bias, int width, float* output, int outputStride) noexcept
{
    if (rows == 1)
    {
        multiplyRow (input, depth, taps, bias, width, output);
        return;
    }

    int r = 0;

    for (; r + 2 <= rows; r += 2)
        multiplyBlock<2> (input + static_cast<long> (r) * inputStride, inputStride, depth, taps, bias, width,
                          output + static_cast<long> (r) * outputStride, outputStride);

    if (r < rows)
        multiplyBlock<1> (input + static_cast<long> (r) * inputStride, inputStride, depth, taps, bias, width,
                          output + static_cast<long> (r) * outputStride, outputStride);
}
#endif
