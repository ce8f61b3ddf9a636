#include "network/NetworkBlock.h"

#include "network/LayerNorm.h"

#include <cassert>

template <int D>
NetworkBlock<D>::NetworkBlock()
    : branches (static_cast<std::size_t> (numBranches)),
      concatenation (static_cast<std::size_t> (concatenatedWidth), 0.0f),
      ownWeights (numArenaFloats)
{
    for (std::size_t b = 0; b < branches.size(); ++b)
    {
        const auto offset = static_cast<std::ptrdiff_t> (b) * branchWidth;
        branches[b].dense.moveOutputTo (branchInputs + offset);
        branches[b].conv.moveOutputTo (concatenation.data() + offset);
    }

    moveWeightsTo (ownWeights);
}

template <int D>
void NetworkBlock<D>::moveWeightsTo (WeightArena& arena)
{
    // Slices of whole cache lines follow each other without gaps, so the eight branch input
    // layers form one 192 x 256 matrix and one 256-value bias.
    static_assert (BranchDense::numTapWeights % WeightArena::alignmentFloats == 0 && branchWidth % WeightArena::alignmentFloats == 0,
                   "the branch input layers must tile the arena without padding");

    std::array<float*, numBranches> denseTaps {}, denseBiases {};

    for (auto& taps : denseTaps)
        taps = arena.take (static_cast<std::size_t> (BranchDense::numTapWeights));

    for (auto& bias : denseBiases)
        bias = arena.take (static_cast<std::size_t> (branchWidth));

    for (std::size_t b = 0; b < branches.size(); ++b)
    {
        assert (denseTaps[b] == denseTaps[0] + b * BranchDense::numTapWeights);
        assert (denseBiases[b] == denseBiases[0] + b * branchWidth);
        branches[b].dense.moveWeightsTo (denseTaps[b], denseBiases[b]);
    }

    for (auto& branch : branches)
        branch.conv.moveWeightsTo (arena);

    projection.moveWeightsTo (arena);

    stackedDenseTaps = denseTaps[0];
    stackedDenseBias = denseBiases[0];

    if (&arena != &ownWeights)
        ownWeights = WeightArena();
}

template <int D>
void NetworkBlock<D>::process (const float* input, ProductKernel::Path path) noexcept
{
    layerNorm (normalisedInput, input, width);
    rectify (activatedInput, normalisedInput, width);

    // The eight branch input layers all read activatedInput; with their weights side by side they
    // are one product, each branch's 32 results landing in its own layer's output.
    ProductKernel::multiply<1, width, concatenatedWidth> (path, activatedInput, stackedDenseTaps, stackedDenseBias, branchInputs);

    // Each branch convolution writes straight into its slice of the concatenation.
    for (auto& branch : branches)
    {
        layerNorm (branch.normalised, branch.dense.output.data(), branchWidth);
        rectify (branch.activated, branch.normalised, branchWidth);
        branch.conv.step (branch.activated, path);
    }

    layerNorm (normalisedConcatenation, concatenation.data(), concatenatedWidth);
    rectify (activatedConcatenation, normalisedConcatenation, concatenatedWidth);
    projection.step (activatedConcatenation, path);

    float* result = projection.output.data();

    for (int i = 0; i < width; ++i)
        result[i] += input[i];
}

template <int D>
void NetworkBlock<D>::reset() noexcept
{
    // The projection is a dense layer: its ring never reaches a result, so it is left alone.
    for (auto& branch : branches)
    {
        branch.dense.reset();
        branch.conv.reset();
    }
}

template class NetworkBlock<1>;
template class NetworkBlock<2>;
template class NetworkBlock<4>;
template class NetworkBlock<8>;
