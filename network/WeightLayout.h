#pragma once

#include <string>

// WeightLayout: the order and shapes of the network's weight texts (two texts per layer, taps then
// bias), the one table the loader, the tests and the training tools' layout file are derived from.
// Constants only; any thread, real-time safe except describe().
class WeightLayout
{
public:
    struct Layer
    {
        int kernel, numInputs, numOutputs;

        constexpr int numTaps() const noexcept { return kernel * numInputs * numOutputs; }
        constexpr bool operator== (const Layer& other) const noexcept
        {
            return kernel == other.kernel && numInputs == other.numInputs && numOutputs == other.numOutputs;
        }
    };

    // The encoder stages, the dense layer and the output layer; the output layer's texts come
    // before the blocks' although it runs after them.
    static constexpr int numHeadLayers = 8;
    // clang-format off
    static constexpr Layer head[numHeadLayers] { { 3, 1, 16 },  { 3, 16, 16 }, { 3, 16, 32 },   { 3, 32, 32 },
                                                 { 3, 32, 64 }, { 1, 64, 24 }, { 1, 384, 192 }, { 1, 192, 128 } };
    // clang-format on
    static constexpr const char* headNames[numHeadLayers] { "conv1", "conv2", "conv3", "conv4", "conv5", "conv6", "dense", "out_dense" };
    static constexpr int outDenseLayer = 7;

    // Then per block: for each branch its input layer and its time convolution, then the projection.
    static constexpr int numBlocks = 12;
    static constexpr int numBranches = 8;
    static constexpr Layer branchInput { 1, 192, 32 };
    static constexpr Layer branchConv { 3, 32, 32 };
    static constexpr Layer projection { 1, 256, 192 };
    static constexpr int layersPerBlock = 2 * numBranches + 1;
    static constexpr int firstBlockLayer = numHeadLayers;

    static constexpr int numLayers = numHeadLayers + numBlocks * layersPerBlock;
    static constexpr int numTexts = 2 * numLayers;

    static constexpr Layer layer (int index) noexcept
    {
        if (index < numHeadLayers)
            return head[index];

        const int inBlock = (index - numHeadLayers) % layersPerBlock;

        if (inBlock == layersPerBlock - 1)
            return projection;

        return inBlock % 2 == 0 ? branchInput : branchConv;
    }

    /** Values in text number index: taps for even texts, bias for odd ones. */
    static constexpr int textValueCount (int index) noexcept
    {
        const auto shape = layer (index / 2);
        return index % 2 == 0 ? shape.numTaps() : shape.numOutputs;
    }

    static constexpr long numValues() noexcept
    {
        long total = 0;

        for (int t = 0; t < numTexts; ++t)
            total += textValueCount (t);

        return total;
    }

    /** The name the training tools give layer index, e.g. "blocks.3.branch5.time_conv". */
    static std::string layerName (int index);

    /** The table as text, one layer a line ("name kernel inputs outputs"), as the training tools read it. */
    static std::string describe();
};
