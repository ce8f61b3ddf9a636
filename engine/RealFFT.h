#pragma once

#include <memory>
#include <vector>

/** Real-input FFT of N = 2^order points in place on a buffer of at least N + 2 floats (the layout
    of juce::dsp::FFT's real-only transforms, non-negative frequencies only), on Eigen's header-only
    KissFFT port, so the plug-in needs no shared library. prepare allocates and plans (message
    thread); the transforms run on the audio thread without allocating or locking. */
class RealFFT
{
public:
    RealFFT();
    ~RealFFT();

    RealFFT (const RealFFT&) = delete;
    RealFFT& operator= (const RealFFT&) = delete;

    /** Plans both directions for N = 2^order (order 1 or more); allocates. */
    void prepare (int order);

    int getSize() const noexcept { return size; }

    /** N real samples in; bins 0 to N/2 out as interleaved (real, imaginary) pairs, unscaled:
        X[k] = sum over n of x[n] e^(-2 pi i k n / N). Values past N + 2 are left alone. */
    void performRealOnlyForwardTransform (float* data) noexcept;

    /** Bins 0 to N/2 as interleaved pairs in (the imaginary parts of bins 0 and N/2 are ignored);
        N real samples out, scaled by 1/N, so that it inverts the forward transform. */
    void performRealOnlyInverseTransform (float* data) noexcept;

private:
    struct Engine;

    int size = 0;
    std::unique_ptr<Engine> engine;
    std::vector<float> spectrum;
};
