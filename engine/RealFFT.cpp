#include "engine/RealFFT.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <new>

static_assert (sizeof (kiss_fft_cpx) == 2 * sizeof (float), "KissFFT must be built for float");

RealFFT::RealFFT() = default;
RealFFT::~RealFFT() = default;

void RealFFT::prepare (int order)
{
    const int newSize = 1 << order;
    std::unique_ptr<kiss_fftr_state, PlanDeleter> forward (kiss_fftr_alloc (newSize, 0, nullptr, nullptr));
    std::unique_ptr<kiss_fftr_state, PlanDeleter> inverse (kiss_fftr_alloc (newSize, 1, nullptr, nullptr));

    if (forward == nullptr || inverse == nullptr)
        throw std::bad_alloc();

    spectrum.assign ((size_t) (newSize + 2), 0.0f);
    forwardPlan = std::move (forward);
    inversePlan = std::move (inverse);
    size = newSize;
}

void RealFFT::performRealOnlyForwardTransform (float* data) noexcept
{
    // KissFFT promises nothing for a transform in place, so the bins go through a scratch buffer.
    kiss_fftr (forwardPlan.get(), data, reinterpret_cast<kiss_fft_cpx*> (spectrum.data()));
    std::copy_n (spectrum.data(), size + 2, data);
}

void RealFFT::performRealOnlyInverseTransform (float* data) noexcept
{
    std::copy_n (data, size + 2, spectrum.data());
    kiss_fftri (inversePlan.get(), reinterpret_cast<const kiss_fft_cpx*> (spectrum.data()), data);

    const float scale = 1.0f / (float) size;

    for (int i = 0; i < size; ++i)
        data[i] *= scale;
}

void RealFFT::PlanDeleter::operator() (kiss_fftr_state* plan) const noexcept
{
    kiss_fftr_free (plan);
}
