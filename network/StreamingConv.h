#pragma once

#include "network/ProductKernel.h"
#include "network/WeightArena.h"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

// StreamingConv: one causal convolution (K = 3) or dense layer (K = 1) fed one row of Cin floats per
// step, Cout floats out; dimensionless activations. Built on the message thread (allocates);
// step(), push() and reset() run on the audio thread and neither allocate nor lock.
template <int Cin, int Cout, int K, int D = 1>
class StreamingConv
{
    // Declared first so that the views below can be pointed at them while they are built.
    WeightArena ownWeights { numArenaFloats };
    alignas (16) float ownOutput[static_cast<std::size_t> (Cout)] {};
    float* tapData = nullptr;

public:
    static_assert (K == 1 || K == 3, "layers are dense (K = 1) or three-tap convolutions");
    static_assert (K == 3 || D == 1, "a dense layer has no dilation");

    static constexpr int numInputs = Cin;
    static constexpr int numOutputs = Cout;
    static constexpr int kernelSize = K;
    static constexpr int dilation = D;
    static constexpr int ringDepth = K * D;
    static constexpr int windowSize = K * Cin;
    static constexpr int numTapWeights = K * Cin * Cout;

    /** Floats the layer's weights take in a WeightArena: the taps, then the bias. */
    static constexpr std::size_t numArenaFloats = WeightArena::roundUp (static_cast<std::size_t> (numTapWeights))
                                                  + WeightArena::roundUp (static_cast<std::size_t> (Cout));

    /** The K taps stacked into one windowSize x Cout matrix, the tap of the oldest input on top
        (the order of the weight texts): a window of the last K inputs, oldest first, times this
        matrix is the sum over the taps. */
    using StackedTaps = Eigen::Map<const Eigen::Matrix<float, windowSize, Cout>, Eigen::Aligned16>;
    // Column c of tap k lies windowSize floats after column c - 1; a one-row tap is a row vector,
    // whose columns Eigen steps through with the inner stride.
    using TapStride = std::conditional_t<Cin == 1, Eigen::InnerStride<windowSize>, Eigen::OuterStride<windowSize>>;
    using Tap = Eigen::Map<Eigen::Matrix<float, Cin, Cout>, Eigen::Unaligned, TapStride>;
    using Row = Eigen::Map<Eigen::Matrix<float, 1, Cout>, Eigen::Aligned16>;
    using Ring = Eigen::Matrix<float, 2 * ringDepth, Cin, Cin == 1 ? Eigen::ColMajor : Eigen::RowMajor>;

    StreamingConv()
        : taps (makeTaps (ownWeights.take (static_cast<std::size_t> (numTapWeights)), std::make_index_sequence<static_cast<std::size_t> (K)>())),
          output (ownOutput),
          bias (ownWeights.take (static_cast<std::size_t> (Cout)))
    {
        ring.setZero();
        reset();
    }

    StreamingConv (const StreamingConv&) = delete;
    StreamingConv& operator= (const StreamingConv&) = delete;

    void reset() noexcept
    {
        position = 0;
        ring.setZero();
    }

    /** Takes an input into the ring without computing an output. */
    void push (const float* input) noexcept
    {
        writeRing (input);
        advance();
    }

    /** Takes an input and computes output = bias + the sum over the taps, on the owning
        network's product path. */
    void step (const float* input, ProductKernel::Path path) noexcept
    {
        if constexpr (K == 1)
        {
            // A dense layer's output depends on this input alone; its ring would only hold a copy.
            multiply (input, path);
        }
        else
        {
            writeRing (input);

            alignas (16) float windowData[static_cast<std::size_t> (windowSize)];
            Eigen::Map<Eigen::Matrix<float, 1, windowSize>, Eigen::Aligned16> window (windowData);

            for (int k = 0; k < K; ++k)
                window.template segment<Cin> ((K - 1 - k) * Cin) = ring.row (position + k * D);

            multiply (windowData, path);
            advance();
        }
    }

    StackedTaps stackedTaps() const noexcept { return StackedTaps (tapData); }

    /** Moves taps and bias into two slices of the caller's memory (message thread): the taps
        (numTapWeights floats) and the bias (Cout floats), keeping their values. */
    void moveWeightsTo (float* newTaps, float* newBias)
    {
        std::copy_n (tapData, numTapWeights, newTaps);
        std::copy_n (bias.data(), Cout, newBias);
        seatWeights (newTaps, newBias);
        ownWeights = WeightArena();
    }

    /** Moves taps and bias into the next slices of arena (message thread). */
    void moveWeightsTo (WeightArena& arena)
    {
        float* newTaps = arena.take (static_cast<std::size_t> (numTapWeights));
        float* newBias = arena.take (static_cast<std::size_t> (Cout));
        moveWeightsTo (newTaps, newBias);
    }

    /** Lets the layer write its output straight into the caller's Cout floats, 16-byte aligned,
        which take the current output (message thread). */
    void moveOutputTo (float* destination) noexcept
    {
        std::copy_n (output.data(), Cout, destination);
        new (&output) Row (destination);
    }

    int position = 0;
    Ring ring;
    std::array<Tap, static_cast<std::size_t> (K)> taps;
    Row output;
    Row bias;

private:
    template <std::size_t... k>
    std::array<Tap, static_cast<std::size_t> (K)> makeTaps (float* storage, std::index_sequence<k...>) noexcept
    {
        tapData = storage;
        return { { Tap (storage + (K - 1 - static_cast<int> (k)) * Cin)... } };
    }

    void seatWeights (float* newTaps, float* newBias) noexcept
    {
        tapData = newTaps;

        for (int k = 0; k < K; ++k)
            new (&taps[static_cast<std::size_t> (k)]) Tap (newTaps + (K - 1 - k) * Cin);

        new (&bias) Row (newBias);
    }

    void multiply (const float* window, ProductKernel::Path path) noexcept
    {
        ProductKernel::multiply<1, windowSize, Cout> (path, window, tapData, bias.data(), output.data());
    }

    void writeRing (const float* input) noexcept
    {
        // Each input goes in twice, R rows apart, so the K tap rows are always one contiguous run of
        // row indices and no tap ever needs a modulo.
        const Eigen::Map<const Eigen::Matrix<float, 1, Cin>> row (input);
        ring.row (position) = row;
        ring.row (position + ringDepth) = row;
    }

    void advance() noexcept
    {
        position = position == 0 ? ringDepth - 1 : position - 1;
    }
};

// Every shape the network uses is compiled once, in StreamingConv.cpp.
extern template class StreamingConv<1, 16, 3>;
extern template class StreamingConv<16, 16, 3>;
extern template class StreamingConv<16, 32, 3>;
extern template class StreamingConv<32, 32, 3>;
extern template class StreamingConv<32, 64, 3>;
extern template class StreamingConv<64, 24, 1>;
extern template class StreamingConv<384, 192, 1>;
extern template class StreamingConv<192, 32, 1>;
extern template class StreamingConv<32, 32, 3, 2>;
extern template class StreamingConv<32, 32, 3, 4>;
extern template class StreamingConv<32, 32, 3, 8>;
extern template class StreamingConv<256, 192, 1>;
extern template class StreamingConv<192, 128, 1>;
