#pragma once

#include <vector>

/** Real-input FFT of N = 2^order points in place on a buffer of at least N + 2 floats (the layout
    of juce::dsp::FFT's real-only transforms, non-negative frequencies only), by radix-4 and radix-2
    passes over the real data. prepare allocates and computes the twiddles (message thread); the
    transforms run on the audio thread without allocating or locking. */
class RealFFT
{
public:
    RealFFT() = default;

    /** Plans both directions for N = 2^order (order 1 or more); allocates. */
    void prepare (int order);

    int getSize() const noexcept { return size; }

    /** N real samples in; bins 0 to N/2 out as interleaved (real, imaginary) pairs, unscaled:
        X[k] = sum over n of x[n] e^(-2 pi i k n / N). Values past N + 2 are left alone. */
    void performRealOnlyForwardTransform (float* data) noexcept;

    /** Bins 0 to N/2 as interleaved pairs in (the imaginary parts of bins 0 and N/2 are ignored);
        N real samples out, scaled by 1/N, so that it inverts the forward transform. */
    void performRealOnlyInverseTransform (float* data) noexcept;

    /** The forward transform of two buffers at once, the same to the bit as one at a time and
        quicker than two: for two channels. */
    void performRealOnlyForwardTransformPair (float* first, float* second) noexcept;

    /** The inverse transform of two buffers at once, the same to the bit as one at a time. */
    void performRealOnlyInverseTransformPair (float* first, float* second) noexcept;

private:
    typedef float FloatPair __attribute__ ((vector_size (8)));

    /** One pass: its radix, and its twiddles (radix - 1 rows of (length - 1) values). */
    struct Pass
    {
        int radix = 0;
        int twiddleOffset = 0;
    };

    int size = 0;
    std::vector<Pass> passes;
    std::vector<float> twiddles;
    std::vector<float> scratch;
    std::vector<FloatPair> pairScratch;
};
