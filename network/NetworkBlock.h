#pragma once

#include "network/NetworkBranch.h"
#include "network/ProductKernel.h"
#include "network/WeightArena.h"

#include <vector>

// NetworkBlock: residual block of dilation D over the network's 192-value frame representation:
// eight branches, concatenation, normalisation and a 256 -> 192 projection added to the input.
// Built on the message thread (allocates); process() and reset() are audio-thread, allocation-free.
template <int D>
class NetworkBlock
{
public:
    static constexpr int numBranches = 8;
    static constexpr int width = 192;
    static constexpr int branchWidth = NetworkBranch<D>::width;
    static constexpr int concatenatedWidth = 256;
    static_assert (concatenatedWidth == numBranches * branchWidth, "branches fill the concatenation");

    using BranchDense = decltype (NetworkBranch<D>::dense);
    using BranchConv = decltype (NetworkBranch<D>::conv);

    /** Floats the block's weights take in a WeightArena, in the order process() reads them: the
        eight branch input layers' taps side by side, their biases, each branch convolution, then
        the projection. */
    using Projection = StreamingConv<concatenatedWidth, width, 1>;

    static constexpr std::size_t numArenaFloats = numBranches * WeightArena::roundUp (static_cast<std::size_t> (BranchDense::numTapWeights))
                                                  + numBranches * WeightArena::roundUp (static_cast<std::size_t> (branchWidth))
                                                  + numBranches * BranchConv::numArenaFloats + Projection::numArenaFloats;

    NetworkBlock();

    NetworkBlock (const NetworkBlock&) = delete;
    NetworkBlock& operator= (const NetworkBlock&) = delete;

    // input: 192 floats, read again at the end for the residual, so it must not alias the output;
    // path: the owning network's product path.
    void process (const float* input, ProductKernel::Path path) noexcept;
    void reset() noexcept;

    const float* getOutput() const noexcept { return projection.output.data(); }

    /** Moves every weight of the block into the next numArenaFloats floats of arena (message thread). */
    void moveWeightsTo (WeightArena& arena);

    std::vector<NetworkBranch<D>> branches;
    std::vector<float> concatenation;
    Projection projection;
    float normalisedInput[width] {};
    float activatedInput[width] {};
    float normalisedConcatenation[concatenatedWidth] {};
    float activatedConcatenation[concatenatedWidth] {};

private:
    // The eight branch input layers' outputs side by side; each layer's output points into it.
    alignas (16) float branchInputs[concatenatedWidth] {};
    const float* stackedDenseTaps = nullptr;
    const float* stackedDenseBias = nullptr;
    WeightArena ownWeights;
};

extern template class NetworkBlock<1>;
extern template class NetworkBlock<2>;
extern template class NetworkBlock<4>;
extern template class NetworkBlock<8>;
