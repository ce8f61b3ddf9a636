#include "engine/RealFFT.h"

#include <unsupported/Eigen/FFT>

#include <algorithm>
#include <complex>

// Eigen's KissFFT keeps its plans, twiddles and scratch buffers inside this object and creates
// them on the first transform of a size; prepare runs both directions once, so every later call
// only looks them up.
struct RealFFT::Engine
{
    Eigen::internal::kissfft_impl<float> impl;
};

RealFFT::RealFFT() = default;
RealFFT::~RealFFT() = default;

void RealFFT::prepare (int order)
{
    const int newSize = 1 << order;
    auto newEngine = std::make_unique<Engine>();
    std::vector<float> newSpectrum ((size_t) (newSize + 2), 0.0f);
    std::vector<float> samples ((size_t) newSize + 2, 0.0f);

    newEngine->impl.fwd (reinterpret_cast<std::complex<float>*> (newSpectrum.data()), samples.data(), newSize);
    newEngine->impl.inv (samples.data(), reinterpret_cast<const std::complex<float>*> (newSpectrum.data()), newSize);

    engine = std::move (newEngine);
    spectrum = std::move (newSpectrum);
    size = newSize;
}

void RealFFT::performRealOnlyForwardTransform (float* data) noexcept
{
    // The transform reads its input as complex pairs while writing the bins, so they go through
    // a scratch buffer rather than over the samples.
    engine->impl.fwd (reinterpret_cast<std::complex<float>*> (spectrum.data()), data, size);
    std::copy_n (spectrum.data(), size + 2, data);
}

void RealFFT::performRealOnlyInverseTransform (float* data) noexcept
{
    std::copy_n (data, size + 2, spectrum.data());
    engine->impl.inv (data, reinterpret_cast<const std::complex<float>*> (spectrum.data()), size);

    const float scale = 1.0f / (float) size;

    for (int i = 0; i < size; ++i)
        data[i] *= scale;
}
