#include "engine/RealFFT.h"

#include <algorithm>
#include <cmath>
#include <utility>

// The passes below are the radix-4 and radix-2 real passes of pocketfft's C++ header (itself after
// FFTPACK), reduced to power-of-two sizes and given a scratch buffer made in prepare: pocketfft's
// own interface allocates that buffer on every transform, which the audio thread must not do.
// Their notice:
//
// Copyright (C) 2010-2019 Max-Planck-Society
// Copyright (C) 2019 Peter Bell
// Authors: Martin Reinecke, Peter Bell
// All rights reserved.
//
// Redistribution and use in source and binary forms, with or without modification, are permitted
// provided that the following conditions are met:
// * Redistributions of source code must retain the above copyright notice, this list of
//   conditions and the following disclaimer.
// * Redistributions in binary form must reproduce the above copyright notice, this list of
//   conditions and the following disclaimer in the documentation and/or other materials provided
//   with the distribution.
// * Neither the name of the copyright holder nor the names of its contributors may be used to
//   endorse or promote products derived from this software without specific prior written
//   permission.
//
// THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS" AND ANY EXPRESS OR
// IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND
// FITNESS FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR
// CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
// DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,
// DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY,
// WHETHER IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY
// WAY OUT OF THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.
//
// Between passes the data is in FFTPACK's half-complex order: r0, r1, i1, ..., r(N/2-1), i(N/2-1),
// r(N/2). A pass reads cc and writes ch; ido is the length of a pass's inner runs, l1 their count.
namespace
{
constexpr float kHalfSqrt2 = 0.707106781186547524400844362104849f;
constexpr float kSqrt2 = 1.414213562373095048801688724209698f;

template <typename T>
inline void sumAndDifference (T& sum, T& difference, T a, T b) noexcept
{
    sum = a + b;
    difference = a - b;
}

// (re + i im) = conj (c + i d) * (e + i f)
template <typename T>
inline void conjugateProduct (T& re, T& im, float c, float d, T e, T f) noexcept
{
    re = c * e + d * f;
    im = c * f - d * e;
}

template <typename T>
void forwardRadix2 (int ido, int l1, const T* __restrict cc, T* __restrict ch, const float* __restrict wa) noexcept
{
    auto in = [cc, ido, l1] (int a, int b, int c) -> const T& { return cc[a + ido * (b + l1 * c)]; };
    auto out = [ch, ido] (int a, int b, int c) -> T& { return ch[a + ido * (b + 2 * c)]; };

    for (int k = 0; k < l1; ++k)
        sumAndDifference (out (0, 0, k), out (ido - 1, 1, k), in (0, k, 0), in (0, k, 1));

    if ((ido & 1) == 0)
    {
        for (int k = 0; k < l1; ++k)
        {
            out (0, 1, k) = -in (ido - 1, k, 1);
            out (ido - 1, 0, k) = in (ido - 1, k, 0);
        }
    }

    if (ido <= 2)
        return;

    for (int k = 0; k < l1; ++k)
    {
        for (int i = 2; i < ido; i += 2)
        {
            const int ic = ido - i;
            T tr2, ti2;
            conjugateProduct (tr2, ti2, wa[i - 2], wa[i - 1], in (i - 1, k, 1), in (i, k, 1));
            sumAndDifference (out (i - 1, 0, k), out (ic - 1, 1, k), in (i - 1, k, 0), tr2);
            sumAndDifference (out (i, 0, k), out (ic, 1, k), ti2, in (i, k, 0));
        }
    }
}

template <typename T>
void forwardRadix4 (int ido, int l1, const T* __restrict cc, T* __restrict ch, const float* __restrict wa) noexcept
{
    auto in = [cc, ido, l1] (int a, int b, int c) -> const T& { return cc[a + ido * (b + l1 * c)]; };
    auto out = [ch, ido] (int a, int b, int c) -> T& { return ch[a + ido * (b + 4 * c)]; };
    auto twiddle = [wa, ido] (int x, int i) { return wa[i + x * (ido - 1)]; };

    for (int k = 0; k < l1; ++k)
    {
        T tr1, tr2;
        sumAndDifference (tr1, out (0, 2, k), in (0, k, 3), in (0, k, 1));
        sumAndDifference (tr2, out (ido - 1, 1, k), in (0, k, 0), in (0, k, 2));
        sumAndDifference (out (0, 0, k), out (ido - 1, 3, k), tr2, tr1);
    }

    if ((ido & 1) == 0)
    {
        for (int k = 0; k < l1; ++k)
        {
            const T ti1 = -kHalfSqrt2 * (in (ido - 1, k, 1) + in (ido - 1, k, 3));
            const T tr1 = kHalfSqrt2 * (in (ido - 1, k, 1) - in (ido - 1, k, 3));
            sumAndDifference (out (ido - 1, 0, k), out (ido - 1, 2, k), in (ido - 1, k, 0), tr1);
            sumAndDifference (out (0, 3, k), out (0, 1, k), ti1, in (ido - 1, k, 2));
        }
    }

    if (ido <= 2)
        return;

    for (int k = 0; k < l1; ++k)
    {
        for (int i = 2; i < ido; i += 2)
        {
            const int ic = ido - i;
            T ci2, ci3, ci4, cr2, cr3, cr4, ti1, ti2, ti3, ti4, tr1, tr2, tr3, tr4;
            conjugateProduct (cr2, ci2, twiddle (0, i - 2), twiddle (0, i - 1), in (i - 1, k, 1), in (i, k, 1));
            conjugateProduct (cr3, ci3, twiddle (1, i - 2), twiddle (1, i - 1), in (i - 1, k, 2), in (i, k, 2));
            conjugateProduct (cr4, ci4, twiddle (2, i - 2), twiddle (2, i - 1), in (i - 1, k, 3), in (i, k, 3));
            sumAndDifference (tr1, tr4, cr4, cr2);
            sumAndDifference (ti1, ti4, ci2, ci4);
            sumAndDifference (tr2, tr3, in (i - 1, k, 0), cr3);
            sumAndDifference (ti2, ti3, in (i, k, 0), ci3);
            sumAndDifference (out (i - 1, 0, k), out (ic - 1, 3, k), tr2, tr1);
            sumAndDifference (out (i, 0, k), out (ic, 3, k), ti1, ti2);
            sumAndDifference (out (i - 1, 2, k), out (ic - 1, 1, k), tr3, ti4);
            sumAndDifference (out (i, 2, k), out (ic, 1, k), tr4, ti3);
        }
    }
}

template <typename T>
void backwardRadix2 (int ido, int l1, const T* __restrict cc, T* __restrict ch, const float* __restrict wa) noexcept
{
    auto in = [cc, ido] (int a, int b, int c) -> const T& { return cc[a + ido * (b + 2 * c)]; };
    auto out = [ch, ido, l1] (int a, int b, int c) -> T& { return ch[a + ido * (b + l1 * c)]; };

    for (int k = 0; k < l1; ++k)
        sumAndDifference (out (0, k, 0), out (0, k, 1), in (0, 0, k), in (ido - 1, 1, k));

    if ((ido & 1) == 0)
    {
        for (int k = 0; k < l1; ++k)
        {
            out (ido - 1, k, 0) = 2.0f * in (ido - 1, 0, k);
            out (ido - 1, k, 1) = -2.0f * in (0, 1, k);
        }
    }

    if (ido <= 2)
        return;

    for (int k = 0; k < l1; ++k)
    {
        for (int i = 2; i < ido; i += 2)
        {
            const int ic = ido - i;
            T ti2, tr2;
            sumAndDifference (out (i - 1, k, 0), tr2, in (i - 1, 0, k), in (ic - 1, 1, k));
            sumAndDifference (ti2, out (i, k, 0), in (i, 0, k), in (ic, 1, k));
            conjugateProduct (out (i, k, 1), out (i - 1, k, 1), wa[i - 2], wa[i - 1], ti2, tr2);
        }
    }
}

template <typename T>
void backwardRadix4 (int ido, int l1, const T* __restrict cc, T* __restrict ch, const float* __restrict wa) noexcept
{
    auto in = [cc, ido] (int a, int b, int c) -> const T& { return cc[a + ido * (b + 4 * c)]; };
    auto out = [ch, ido, l1] (int a, int b, int c) -> T& { return ch[a + ido * (b + l1 * c)]; };
    auto twiddle = [wa, ido] (int x, int i) { return wa[i + x * (ido - 1)]; };

    for (int k = 0; k < l1; ++k)
    {
        T tr1, tr2;
        sumAndDifference (tr2, tr1, in (0, 0, k), in (ido - 1, 3, k));
        const T tr3 = 2.0f * in (ido - 1, 1, k);
        const T tr4 = 2.0f * in (0, 2, k);
        sumAndDifference (out (0, k, 0), out (0, k, 2), tr2, tr3);
        sumAndDifference (out (0, k, 3), out (0, k, 1), tr1, tr4);
    }

    if ((ido & 1) == 0)
    {
        for (int k = 0; k < l1; ++k)
        {
            T tr1, tr2, ti1, ti2;
            sumAndDifference (ti1, ti2, in (0, 3, k), in (0, 1, k));
            sumAndDifference (tr2, tr1, in (ido - 1, 0, k), in (ido - 1, 2, k));
            out (ido - 1, k, 0) = tr2 + tr2;
            out (ido - 1, k, 1) = kSqrt2 * (tr1 - ti1);
            out (ido - 1, k, 2) = ti2 + ti2;
            out (ido - 1, k, 3) = -kSqrt2 * (tr1 + ti1);
        }
    }

    if (ido <= 2)
        return;

    for (int k = 0; k < l1; ++k)
    {
        for (int i = 2; i < ido; i += 2)
        {
            const int ic = ido - i;
            T ci2, ci3, ci4, cr2, cr3, cr4, ti1, ti2, ti3, ti4, tr1, tr2, tr3, tr4;
            sumAndDifference (tr2, tr1, in (i - 1, 0, k), in (ic - 1, 3, k));
            sumAndDifference (ti1, ti2, in (i, 0, k), in (ic, 3, k));
            sumAndDifference (tr4, ti3, in (i, 2, k), in (ic, 1, k));
            sumAndDifference (tr3, ti4, in (i - 1, 2, k), in (ic - 1, 1, k));
            sumAndDifference (out (i - 1, k, 0), cr3, tr2, tr3);
            sumAndDifference (out (i, k, 0), ci3, ti2, ti3);
            sumAndDifference (cr4, cr2, tr1, tr4);
            sumAndDifference (ci2, ci4, ti1, ti4);
            conjugateProduct (out (i, k, 1), out (i - 1, k, 1), twiddle (0, i - 2), twiddle (0, i - 1), ci2, cr2);
            conjugateProduct (out (i, k, 2), out (i - 1, k, 2), twiddle (1, i - 2), twiddle (1, i - 1), ci3, cr3);
            conjugateProduct (out (i, k, 3), out (i - 1, k, 3), twiddle (2, i - 2), twiddle (2, i - 1), ci4, cr4);
        }
    }
}

template <typename T, typename Passes>
T* runForwardPasses (const Passes& passes, const float* twiddles, int n, T* from, T* to) noexcept
{
    for (int p = (int) passes.size() - 1, l1 = n; p >= 0; --p)
    {
        const auto& pass = passes[(size_t) p];
        const int ido = n / l1;
        l1 /= pass.radix;

        if (pass.radix == 4)
            forwardRadix4 (ido, l1, from, to, twiddles + pass.twiddleOffset);
        else
            forwardRadix2 (ido, l1, from, to, twiddles + pass.twiddleOffset);

        std::swap (from, to);
    }

    return from;
}

template <typename T, typename Passes>
T* runBackwardPasses (const Passes& passes, const float* twiddles, int n, T* from, T* to) noexcept
{
    for (int p = 0, l1 = 1; p < (int) passes.size(); ++p)
    {
        const auto& pass = passes[(size_t) p];
        const int ido = n / (l1 * pass.radix);

        if (pass.radix == 4)
            backwardRadix4 (ido, l1, from, to, twiddles + pass.twiddleOffset);
        else
            backwardRadix2 (ido, l1, from, to, twiddles + pass.twiddleOffset);

        std::swap (from, to);
        l1 *= pass.radix;
    }

    return from;
}
} // namespace

void RealFFT::prepare (int order)
{
    const int newSize = 1 << order;

    // Radix 4 while it divides, then one radix-2 pass, which goes first.
    std::vector<Pass> newPasses;
    int remaining = newSize;

    while (remaining % 4 == 0)
    {
        newPasses.push_back ({ 4, 0 });
        remaining /= 4;
    }

    if (remaining == 2)
        newPasses.insert (newPasses.begin(), Pass { 2, 0 });

    // Twiddles in double, rounded once: the passes read them as floats.
    constexpr double twoPi = 6.283185307179586476925286766559;
    std::vector<float> newTwiddles;

    for (int p = 0, l1 = 1; p < (int) newPasses.size(); ++p)
    {
        const int radix = newPasses[(size_t) p].radix;
        const int ido = newSize / (l1 * radix);
        newPasses[(size_t) p].twiddleOffset = (int) newTwiddles.size();
        newTwiddles.resize (newTwiddles.size() + (size_t) ((radix - 1) * (ido - 1)), 0.0f);
        auto* row = newTwiddles.data() + newPasses[(size_t) p].twiddleOffset;

        for (int j = 1; j < radix; ++j)
        {
            for (int i = 1; i <= (ido - 1) / 2; ++i)
            {
                const double angle = twoPi * (double) ((long long) j * l1 * i) / (double) newSize;
                row[(j - 1) * (ido - 1) + 2 * i - 2] = (float) std::cos (angle);
                row[(j - 1) * (ido - 1) + 2 * i - 1] = (float) std::sin (angle);
            }
        }

        l1 *= radix;
    }

    std::vector<float> newScratch ((size_t) newSize, 0.0f);
    std::vector<FloatPair> newPairScratch ((size_t) (2 * newSize), FloatPair { 0.0f, 0.0f });

    passes = std::move (newPasses);
    twiddles = std::move (newTwiddles);
    scratch = std::move (newScratch);
    pairScratch = std::move (newPairScratch);
    size = newSize;
}

void RealFFT::performRealOnlyForwardTransform (float* data) noexcept
{
    const int n = size;
    const float* result = runForwardPasses (passes, twiddles.data(), n, data, scratch.data());

    // From half-complex order to (real, imaginary) pairs: everything past r0 moves up by one,
    // and the imaginary parts of DC and Nyquist, which FFTPACK leaves out, are zero.
    if (result == data)
        std::copy_backward (data + 1, data + n, data + n + 1);
    else
        std::copy (result + 1, result + n, data + 2);

    data[0] = result[0];
    data[1] = 0.0f;
    data[n + 1] = 0.0f;
}

void RealFFT::performRealOnlyInverseTransform (float* data) noexcept
{
    const int n = size;

    // Each pass moves the data to the other buffer, so the input starts where an even number of
    // passes ends in data. Gathering it into half-complex order also applies the 1/N, a power of
    // two, which scales without rounding.
    float* from = passes.size() % 2 == 0 ? data : scratch.data();
    float* to = from == data ? scratch.data() : data;
    const float scale = 1.0f / (float) n;

    from[0] = data[0] * scale;

    for (int i = 1; i < n; ++i)
        from[i] = data[i + 1] * scale;

    runBackwardPasses (passes, twiddles.data(), n, from, to);
}

// The pair runs the same passes on two-lane vectors, one lane per buffer: each lane does the
// single transform's arithmetic in the same order, so the results are the same to the bit.
void RealFFT::performRealOnlyForwardTransformPair (float* first, float* second) noexcept
{
    const int n = size;
    auto* a = pairScratch.data();

    for (int i = 0; i < n; ++i)
        a[i] = FloatPair { first[i], second[i] };

    const auto* result = runForwardPasses (passes, twiddles.data(), n, a, a + n);

    first[0] = result[0][0];
    second[0] = result[0][1];
    first[1] = second[1] = 0.0f;

    for (int i = 1; i < n; ++i)
    {
        first[i + 1] = result[i][0];
        second[i + 1] = result[i][1];
    }

    first[n + 1] = second[n + 1] = 0.0f;
}

void RealFFT::performRealOnlyInverseTransformPair (float* first, float* second) noexcept
{
    const int n = size;
    auto* a = pairScratch.data();
    const float scale = 1.0f / (float) n;

    a[0] = FloatPair { first[0], second[0] } * scale;

    for (int i = 1; i < n; ++i)
        a[i] = FloatPair { first[i + 1], second[i + 1] } * scale;

    const auto* result = runBackwardPasses (passes, twiddles.data(), n, a, a + n);

    for (int i = 0; i < n; ++i)
    {
        first[i] = result[i][0];
        second[i] = result[i][1];
    }
}
