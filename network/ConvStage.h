#pragma once

#include "network/LayerNorm.h"
#include "network/ProductKernel.h"
#include "network/StreamingConv.h"

#include <Eigen/Core>

// ConvStage: one encoder layer swept along the band axis of a single frame (NumInputs band positions
// of Cin floats in, NumOutputs positions of Cout floats out). Built on the message thread
// (allocates); process() runs on the audio thread, allocation-free, and keeps nothing between frames.
template <int Cin, int Cout, int K, int NumInputs, int Stride, bool Rectify>
class ConvStage
{
public:
    static_assert (Stride == 1 || Stride == 2, "encoder stages have stride 1 or 2");
    static_assert (K == 3 || Stride == 1, "a pointwise stage has stride 1");
    static_assert (NumInputs % Stride == 0, "stride-2 stages take an even number of positions");

    static constexpr int numInputs = NumInputs;
    static constexpr int numOutputs = NumInputs / Stride;

    ConvStage() { paddedOutput.setZero(); }

    ConvStage (const ConvStage&) = delete;
    ConvStage& operator= (const ConvStage&) = delete;

    /** paddedInput: a row of Cin zeros, then the NumInputs input positions of Cin floats each, then
        another row of zeros, all contiguous (the layout of getPaddedOutput()). Kernel 3: position j
        sees inputs j - 1, j, j + 1 (stride 1) or 2j, 2j + 1, 2j + 2 (stride 2), zero beyond the bands.
        path: the owning network's product path. */
    void process (const float* paddedInput, ProductKernel::Path path) noexcept
    {
        // The K rows a position reads are adjacent in the padded input, oldest first, so the windows
        // of all positions are rows of one matrix, Stride * Cin floats apart and overlapping, and the
        // whole stage is one product with the stacked taps.
        constexpr int firstWindowRow = K == 3 && Stride == 1 ? 0 : 1;

        ProductKernel::multiply<numOutputs, K * Cin, Cout, Stride * Cin> (path, paddedInput + firstWindowRow * Cin,
                                                                          layer.stackedTaps().data(), layer.bias.data(),
                                                                          paddedOutput.data() + Cout);
        rectifyOutput();
    }

    /** The output positions with a row of zeros before and after, as the next stage reads them. */
    const float* getPaddedOutput() const noexcept { return paddedOutput.data(); }

    /** Output position p (Cout floats); positions follow each other without gaps. */
    const float* getOutput (int p = 0) const noexcept { return paddedOutput.data() + (p + 1) * Cout; }

    /** Holds the weights; the stage computes with them directly and does not step it. */
    StreamingConv<Cin, Cout, K> layer;

private:
    Eigen::Matrix<float, numOutputs + 2, Cout, Eigen::RowMajor> paddedOutput;

    void rectifyOutput() noexcept
    {
        if constexpr (Rectify)
        {
            float* values = paddedOutput.data() + Cout;
            rectify (values, values, numOutputs * Cout);
        }
    }
};
