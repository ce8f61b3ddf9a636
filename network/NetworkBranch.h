#pragma once

#include "network/StreamingConv.h"

// NetworkBranch: one branch of a residual block: 192 -> 32 dense layer, then a causal 32 -> 32
// convolution over frames with dilation D whose ring is the branch's memory. Built on the message
// thread; stepped and reset by its NetworkBlock on the audio thread without allocating.
template <int D>
class NetworkBranch
{
public:
    NetworkBranch() = default;

    NetworkBranch (const NetworkBranch&) = delete;
    NetworkBranch& operator= (const NetworkBranch&) = delete;

    static constexpr int width = 32;

    StreamingConv<192, width, 1> dense;
    StreamingConv<width, width, 3, D> conv;
    float normalised[width] {};
    float activated[width] {};
};
