#include "network/NetworkBlock.h"

#include "network/LayerNorm.h"

#include <algorithm>

template <int D>
NetworkBlock<D>::NetworkBlock()
    : branches (static_cast<std::size_t> (numBranches)),
      concatenation (static_cast<std::size_t> (concatenatedWidth), 0.0f)
{
}

template <int D>
void NetworkBlock<D>::process (const float* input) noexcept
{
    layerNorm (normalisedInput, input, width);
    rectify (activatedInput, normalisedInput, width);

    for (std::size_t b = 0; b < branches.size(); ++b)
    {
        auto& branch = branches[b];
        constexpr int branchWidth = NetworkBranch<D>::width;

        branch.dense.step (activatedInput);
        layerNorm (branch.normalised, branch.dense.output.data(), branchWidth);
        rectify (branch.activated, branch.normalised, branchWidth);
        branch.conv.step (branch.activated);

        const float* result = branch.conv.output.data();
        std::copy (result, result + branchWidth, concatenation.begin() + static_cast<std::ptrdiff_t> (b) * branchWidth);
    }

    layerNorm (normalisedConcatenation, concatenation.data(), concatenatedWidth);
    rectify (activatedConcatenation, normalisedConcatenation, concatenatedWidth);
    projection.step (activatedConcatenation);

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
