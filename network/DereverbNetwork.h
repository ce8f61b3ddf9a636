#pragma once

#include "network/ConvStage.h"
#include "network/NetworkBlock.h"
#include "network/ProductKernel.h"
#include "network/StreamingConv.h"
#include "network/WeightArena.h"
#include "network/WeightLayout.h"

#include <string>
#include <tuple>
#include <vector>

// DereverbNetwork: the dereverberation network as one object: 128 log band features in, 128 values
// in [0, 1] out (one per band), one frame per process() call. Built on the message thread
// (allocates, decodes the weights); process() and reset() run on the audio thread and neither
// allocate, free nor lock.
class DereverbNetwork
{
public:
    static constexpr int numBands = 128;
    static constexpr int hiddenWidth = 192;
    static constexpr int numWeightTexts = WeightLayout::numTexts;

    using Blocks = std::tuple<NetworkBlock<1>, NetworkBlock<2>, NetworkBlock<4>, NetworkBlock<8>,
                              NetworkBlock<1>, NetworkBlock<2>, NetworkBlock<4>, NetworkBlock<8>,
                              NetworkBlock<1>, NetworkBlock<2>, NetworkBlock<4>, NetworkBlock<8>>;

    static constexpr int numBlocks = static_cast<int> (std::tuple_size<Blocks>::value);

    // Both constructors take the product path the network computes with for its lifetime, the
    // fastest on this CPU unless asked otherwise, and throw std::invalid_argument for a path that
    // cannot run here.

    // Uses the weight texts compiled into the module.
    explicit DereverbNetwork (ProductKernel::Path path = ProductKernel::fastest());

    // Any 424 texts in the embedded order and layout. Throws std::invalid_argument when the count of
    // texts or of the values in any text does not match its layer, rather than reading past the data.
    explicit DereverbNetwork (const std::vector<std::string>& weightTexts, ProductKernel::Path path = ProductKernel::fastest());

    ~DereverbNetwork();

    DereverbNetwork (const DereverbNetwork&) = delete;
    DereverbNetwork& operator= (const DereverbNetwork&) = delete;

    void reset() noexcept;
    void process (const float* features) noexcept;

    // Calls fn (block) for the twelve blocks in order.
    template <typename Fn>
    void forEachBlock (Fn&& fn)
    {
        std::apply ([&fn] (auto&... block) { (fn (block), ...); }, blocks);
    }

    // The features with a zero before and after, as the first encoder stage reads them.
    float paddedFeatures[numBands + 2] {};
    ConvStage<1, 16, 3, 128, 1, false> conv1;
    ConvStage<16, 16, 3, 128, 2, true> conv2;
    ConvStage<16, 32, 3, 64, 1, false> conv3;
    ConvStage<32, 32, 3, 64, 2, true> conv4;
    ConvStage<32, 64, 3, 32, 2, true> conv5;
    ConvStage<64, 24, 1, 16, 1, false> conv6;
    StreamingConv<384, hiddenWidth, 1> dense;
    Blocks blocks;
    StreamingConv<hiddenWidth, numBands, 1> outDense;
    float hidden[hiddenWidth] {};
    float normed[hiddenWidth] {};
    float output[numBands] {};

    /** The last frame's encoder result flattened position by position (384 floats), as the dense
        layer reads it. */
    const float* getFlat() const noexcept { return conv6.getOutput(); }

    ProductKernel::Path getProductPath() const noexcept { return productPath; }

private:
    const ProductKernel::Path productPath;

    // Every weight of the model in the order process() reads them.
    WeightArena weights;

    struct EmbeddedTag
    {};
    DereverbNetwork (EmbeddedTag, ProductKernel::Path path);

    void gatherWeights();

    template <typename TextSource>
    void loadWeights (TextSource&& textAt);
};
