#pragma once

#include "network/LayerNorm.h"
#include "network/StreamingConv.h"

#include <algorithm>
#include <vector>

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

    ConvStage()
    {
        outputs.assign (static_cast<std::size_t> (numOutputs), std::vector<float> (static_cast<std::size_t> (Cout), 0.0f));

        outputPtrs.reserve (outputs.size());

        for (auto& column : outputs)
            outputPtrs.push_back (column.data());

        zeroColumn.assign (static_cast<std::size_t> (Cin), 0.0f);
    }

    ConvStage (const ConvStage&) = delete;
    ConvStage& operator= (const ConvStage&) = delete;

    // Reads NumInputs columns of Cin floats; fills outputs. Kernel 3: position j sees inputs
    // j - 1, j, j + 1 (stride 1) or 2j, 2j + 1, 2j + 2 (stride 2), zero beyond the last band.
    void process (const float* const* inputColumns) noexcept
    {
        layer.reset();

        if constexpr (K == 1)
        {
            for (int p = 0; p < NumInputs; ++p)
            {
                layer.step (inputColumns[p]);
                store (p);
            }
        }
        else
        {
            // The ring starts from zeros, so the discarded first step supplies the zero before
            // band 0 that a stride-1 stage needs; a stride-2 stage never reads that slot.
            layer.step (inputColumns[0]);

            for (int i = 1; i < NumInputs; ++i)
            {
                if constexpr (Stride == 1)
                {
                    layer.step (inputColumns[i]);
                    store (i - 1);
                }
                else if ((i & 1) != 0)
                {
                    layer.push (inputColumns[i]);
                }
                else
                {
                    layer.step (inputColumns[i]);
                    store (i / 2 - 1);
                }
            }

            layer.step (zeroColumn.data());
            store (numOutputs - 1);
        }
    }

    StreamingConv<Cin, Cout, K> layer;
    std::vector<float*> outputPtrs;
    std::vector<std::vector<float>> outputs;
    std::vector<float> zeroColumn;

private:
    void store (int outputPosition) noexcept
    {
        const float* result = layer.output.data();
        float* destination = outputPtrs[static_cast<std::size_t> (outputPosition)];

        if constexpr (Rectify)
            rectify (destination, result, Cout);
        else
            std::copy (result, result + Cout, destination);
    }
};
