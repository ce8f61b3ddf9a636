#pragma once

#include "network/NetworkBranch.h"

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
    static constexpr int concatenatedWidth = 256;
    static_assert (concatenatedWidth == numBranches * NetworkBranch<D>::width, "branches fill the concatenation");

    NetworkBlock();

    NetworkBlock (const NetworkBlock&) = delete;
    NetworkBlock& operator= (const NetworkBlock&) = delete;

    // input: 192 floats, read again at the end for the residual, so it must not alias the output.
    void process (const float* input) noexcept;
    void reset() noexcept;

    const float* getOutput() const noexcept { return projection.output.data(); }

    std::vector<NetworkBranch<D>> branches;
    std::vector<float> concatenation;
    StreamingConv<concatenatedWidth, width, 1> projection;
    float normalisedInput[width] {};
    float activatedInput[width] {};
    float normalisedConcatenation[concatenatedWidth] {};
    float activatedConcatenation[concatenatedWidth] {};
};

extern template class NetworkBlock<1>;
extern template class NetworkBlock<2>;
extern template class NetworkBlock<4>;
extern template class NetworkBlock<8>;
