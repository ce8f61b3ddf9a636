#include "network/DereverbNetwork.h"

#include "network/LayerNorm.h"
#include "network/WeightDecoding.h"
#include "resources/EmbeddedWeights.h"

#include <cmath>
#include <stdexcept>

namespace
{
std::vector<float> decodeText (const std::string& text, std::size_t textIndex, std::size_t expectedCount)
{
    std::vector<float> values;
    decodeBase64Floats (text, values);

    // Copying a fixed count out of a shorter text would read past its data; such a set is refused.
    if (values.size() != expectedCount)
        throw std::invalid_argument ("weight text " + std::to_string (textIndex) + " holds " + std::to_string (values.size())
                                     + " values, its layer needs " + std::to_string (expectedCount));

    return values;
}

// Two consecutive texts per layer: taps (stored output channel, input channel, tap, the first
// stored tap being the oldest input), then the bias.
template <typename Layer, typename TextSource>
void loadLayer (Layer& layer, TextSource& textAt, std::size_t& textIndex)
{
    constexpr int cin = Layer::numInputs;
    constexpr int cout = Layer::numOutputs;
    constexpr int k = Layer::kernelSize;

    const auto taps = decodeText (textAt (textIndex), textIndex, static_cast<std::size_t> (cin * cout * k));
    ++textIndex;

    if constexpr (k == 1)
    {
        // Output-major with the input channel innermost is exactly the column-major Cin x Cout order.
        std::copy (taps.begin(), taps.end(), layer.taps[0].data());
    }
    else
    {
        std::size_t i = 0;

        for (int c = 0; c < cout; ++c)
            for (int r = 0; r < cin; ++r)
                for (int stored = 0; stored < k; ++stored)
                    layer.taps[static_cast<std::size_t> (k - 1 - stored)] (r, c) = taps[i++];
    }

    const auto bias = decodeText (textAt (textIndex), textIndex, static_cast<std::size_t> (cout));
    ++textIndex;

    std::copy (bias.begin(), bias.end(), layer.bias.data());
}
} // namespace

DereverbNetwork::DereverbNetwork()
    : DereverbNetwork (EmbeddedTag {})
{
}

DereverbNetwork::DereverbNetwork (EmbeddedTag)
{
    buildInputs();

    // One std::string at a time keeps the peak memory of a rebuild to the largest single text.
    std::string text;
    loadWeights ([&text] (std::size_t index) -> const std::string& {
        text.assign (kWeightStrings[index]);
        return text;
    });
}

DereverbNetwork::DereverbNetwork (const std::vector<std::string>& weightTexts)
{
    if (weightTexts.size() != static_cast<std::size_t> (numWeightTexts))
        throw std::invalid_argument ("the network needs " + std::to_string (numWeightTexts) + " weight texts, got "
                                     + std::to_string (weightTexts.size()));

    buildInputs();
    loadWeights ([&weightTexts] (std::size_t index) -> const std::string& { return weightTexts[index]; });
}

DereverbNetwork::~DereverbNetwork() = default;

void DereverbNetwork::buildInputs()
{
    inputs.assign (static_cast<std::size_t> (numBands), std::vector<float> (1, 0.0f));
    inputPtrs.reserve (inputs.size());

    for (auto& column : inputs)
        inputPtrs.push_back (column.data());
}

template <typename TextSource>
void DereverbNetwork::loadWeights (TextSource&& textAt)
{
    std::size_t textIndex = 0;

    loadLayer (conv1.layer, textAt, textIndex);
    loadLayer (conv2.layer, textAt, textIndex);
    loadLayer (conv3.layer, textAt, textIndex);
    loadLayer (conv4.layer, textAt, textIndex);
    loadLayer (conv5.layer, textAt, textIndex);
    loadLayer (conv6.layer, textAt, textIndex);
    loadLayer (dense, textAt, textIndex);

    // The output layer is stored ahead of the blocks although it runs after them.
    loadLayer (outDense, textAt, textIndex);

    forEachBlock ([&] (auto& block) {
        for (auto& branch : block.branches)
        {
            loadLayer (branch.dense, textAt, textIndex);
            loadLayer (branch.conv, textAt, textIndex);
        }

        loadLayer (block.projection, textAt, textIndex);
    });
}

void DereverbNetwork::reset() noexcept
{
    dense.reset();
    forEachBlock ([] (auto& block) { block.reset(); });
    outDense.reset();
}

void DereverbNetwork::process (const float* features) noexcept
{
    for (int k = 0; k < numBands; ++k)
        inputs[static_cast<std::size_t> (k)][0] = features[k];

    conv1.process (inputPtrs.data());
    conv2.process (conv1.outputPtrs.data());
    conv3.process (conv2.outputPtrs.data());
    conv4.process (conv3.outputPtrs.data());
    conv5.process (conv4.outputPtrs.data());
    conv6.process (conv5.outputPtrs.data());

    constexpr int numChannels = 24;

    for (int p = 0; p < conv6.numOutputs; ++p)
        for (int c = 0; c < numChannels; ++c)
            flat[p * numChannels + c] = conv6.outputs[static_cast<std::size_t> (p)][static_cast<std::size_t> (c)];

    dense.step (flat);
    layerNorm (normed, dense.output.data(), hiddenWidth);
    rectify (hidden, normed, hiddenWidth);

    const float* blockInput = hidden;

    forEachBlock ([&blockInput] (auto& block) {
        block.process (blockInput);
        blockInput = block.getOutput();
    });

    outDense.step (blockInput);

    const float* logits = outDense.output.data();

    for (int k = 0; k < numBands; ++k)
        output[k] = 1.0f / (1.0f + std::exp (-logits[k]));
}
