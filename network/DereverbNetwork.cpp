#include "network/DereverbNetwork.h"

#include "network/LayerNorm.h"
#include "network/WeightDecoding.h"
#include "network/WeightLayout.h"
#include "resources/EmbeddedWeights.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <stdexcept>

namespace
{
// The weights read right after the encoder, in floats: the dense layer's and the first block's
// branch input layers', which lie next in the arena.
using FirstBlock = std::tuple_element_t<0, DereverbNetwork::Blocks>;
constexpr std::size_t encoderLookahead = decltype (DereverbNetwork::dense)::numArenaFloats
                                         + FirstBlock::numBranches * FirstBlock::BranchDense::numArenaFloats;
static_assert (encoderLookahead == 384 * 192 + 192 + 192 * 256 + 256, "dense layer and stacked branch inputs");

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

    const auto taps = decodeText (textAt (textIndex), textIndex, static_cast<std::size_t> (WeightLayout::textValueCount (static_cast<int> (textIndex))));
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
                    layer.taps[static_cast<std::size_t> (k - 1 - stored)](r, c) = taps[i++];
    }

    const auto bias = decodeText (textAt (textIndex), textIndex, static_cast<std::size_t> (WeightLayout::textValueCount (static_cast<int> (textIndex))));
    ++textIndex;

    std::copy (bias.begin(), bias.end(), layer.bias.data());
}

ProductKernel::Path runnablePath (ProductKernel::Path path)
{
    if (! ProductKernel::runs (path))
        throw std::invalid_argument ("this CPU cannot run the requested product path");

    return path;
}

template <typename Layer>
constexpr bool hasShape (const WeightLayout::Layer& shape)
{
    return Layer::kernelSize == shape.kernel && Layer::numInputs == shape.numInputs && Layer::numOutputs == shape.numOutputs;
}

template <typename Block>
constexpr bool blockHasShape()
{
    return Block::numBranches == WeightLayout::numBranches && hasShape<typename Block::BranchDense> (WeightLayout::branchInput)
           && hasShape<typename Block::BranchConv> (WeightLayout::branchConv)
           && hasShape<typename Block::Projection> (WeightLayout::projection);
}

template <typename... Block>
constexpr bool blocksHaveShape (const std::tuple<Block...>*)
{
    return (blockHasShape<Block>() && ...);
}

// The layers' types are fixed at compile time; any edit that lets them drift from the text table
// stops the build instead of misreading the weights.
using Net = DereverbNetwork;
static_assert (hasShape<decltype (Net::conv1.layer)> (WeightLayout::head[0]), "conv1 layout");
static_assert (hasShape<decltype (Net::conv2.layer)> (WeightLayout::head[1]), "conv2 layout");
static_assert (hasShape<decltype (Net::conv3.layer)> (WeightLayout::head[2]), "conv3 layout");
static_assert (hasShape<decltype (Net::conv4.layer)> (WeightLayout::head[3]), "conv4 layout");
static_assert (hasShape<decltype (Net::conv5.layer)> (WeightLayout::head[4]), "conv5 layout");
static_assert (hasShape<decltype (Net::conv6.layer)> (WeightLayout::head[5]), "conv6 layout");
static_assert (hasShape<decltype (Net::dense)> (WeightLayout::head[6]), "dense layout");
static_assert (hasShape<decltype (Net::outDense)> (WeightLayout::head[WeightLayout::outDenseLayer]), "output layout");
static_assert (Net::numBlocks == WeightLayout::numBlocks, "block count");
static_assert (blocksHaveShape (static_cast<const Net::Blocks*> (nullptr)), "block layout");
static_assert (kNumWeightStrings == static_cast<std::size_t> (WeightLayout::numTexts), "embedded text count");
} // namespace

DereverbNetwork::DereverbNetwork (ProductKernel::Path path)
    : DereverbNetwork (EmbeddedTag {}, path)
{
}

DereverbNetwork::DereverbNetwork (EmbeddedTag, ProductKernel::Path path)
    : productPath (runnablePath (path))
{
    gatherWeights();

    // One std::string at a time keeps the peak memory of a rebuild to the largest single text.
    std::string text;
    loadWeights ([&text] (std::size_t index) -> const std::string& {
        text.assign (kWeightStrings[index]);
        return text;
    });
}

DereverbNetwork::DereverbNetwork (const std::vector<std::string>& weightTexts, ProductKernel::Path path)
    : productPath (runnablePath (path))
{
    if (weightTexts.size() != static_cast<std::size_t> (numWeightTexts))
        throw std::invalid_argument ("the network needs " + std::to_string (numWeightTexts) + " weight texts, got "
                                     + std::to_string (weightTexts.size()));

    gatherWeights();
    loadWeights ([&weightTexts] (std::size_t index) -> const std::string& { return weightTexts[index]; });
}

DereverbNetwork::~DereverbNetwork() = default;

void DereverbNetwork::gatherWeights()
{
    // One run of memory read front to back every frame keeps the hardware prefetchers streaming
    // from one layer into the next.
    std::size_t total = conv1.layer.numArenaFloats + conv2.layer.numArenaFloats + conv3.layer.numArenaFloats
                        + conv4.layer.numArenaFloats + conv5.layer.numArenaFloats + conv6.layer.numArenaFloats
                        + dense.numArenaFloats + outDense.numArenaFloats;
    forEachBlock ([&total] (auto& block) { total += block.numArenaFloats; });

    weights = WeightArena (total);

    conv1.layer.moveWeightsTo (weights);
    conv2.layer.moveWeightsTo (weights);
    conv3.layer.moveWeightsTo (weights);
    conv4.layer.moveWeightsTo (weights);
    conv5.layer.moveWeightsTo (weights);
    conv6.layer.moveWeightsTo (weights);
    dense.moveWeightsTo (weights);
    forEachBlock ([this] (auto& block) { block.moveWeightsTo (weights); });
    outDense.moveWeightsTo (weights);

    assert (weights.used() == weights.size());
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
    std::copy_n (features, numBands, paddedFeatures + 1);

    // The encoder computes for a while on a few weights of its own; meanwhile the weights read
    // right after it (the dense layer's and the first block's first product, about 480 kB) are
    // fetched into the core's cache, a share after each stage, so that the requests go out
    // spread over the encoder's time instead of in one burst.
    const float* ahead = dense.stackedTaps().data();
    constexpr std::size_t share = encoderLookahead / 5;

    // Each stage reads the previous one's padded output in place; conv6's positions, one after
    // the other, are the flattened encoder result.
    conv1.process (paddedFeatures, productPath);
    WeightArena::prefetch (ahead, share);
    conv2.process (conv1.getPaddedOutput(), productPath);
    WeightArena::prefetch (ahead + share, share);
    conv3.process (conv2.getPaddedOutput(), productPath);
    WeightArena::prefetch (ahead + 2 * share, share);
    conv4.process (conv3.getPaddedOutput(), productPath);
    WeightArena::prefetch (ahead + 3 * share, share);
    conv5.process (conv4.getPaddedOutput(), productPath);
    WeightArena::prefetch (ahead + 4 * share, share);
    conv6.process (conv5.getPaddedOutput(), productPath);

    dense.step (getFlat(), productPath);
    layerNorm (normed, dense.output.data(), hiddenWidth);
    rectify (hidden, normed, hiddenWidth);

    const float* blockInput = hidden;

    forEachBlock ([this, &blockInput] (auto& block) {
        block.process (blockInput, productPath);
        blockInput = block.getOutput();
    });

    outDense.step (blockInput, productPath);

    const float* logits = outDense.output.data();

    for (int k = 0; k < numBands; ++k)
        output[k] = 1.0f / (1.0f + std::exp (-logits[k]));
}
