#pragma once

#include <Eigen/Core>
#include <vector>

// StreamingConv: one causal convolution (K = 3) or dense layer (K = 1) fed one row of Cin floats per
// step, Cout floats out; dimensionless activations. Built on the message thread (allocates);
// step(), push() and reset() run on the audio thread and neither allocate nor lock.
template <int Cin, int Cout, int K, int D = 1>
class StreamingConv
{
public:
    static_assert (K == 1 || K == 3, "layers are dense (K = 1) or three-tap convolutions");
    static_assert (K == 3 || D == 1, "a dense layer has no dilation");

    static constexpr int numInputs = Cin;
    static constexpr int numOutputs = Cout;
    static constexpr int kernelSize = K;
    static constexpr int dilation = D;
    static constexpr int ringDepth = K * D;

    StreamingConv();

    StreamingConv (const StreamingConv&) = delete;
    StreamingConv& operator= (const StreamingConv&) = delete;

    void reset() noexcept;
    void push (const float* input) noexcept;
    void step (const float* input) noexcept;

    int position = 0;
    Eigen::MatrixXf ring;
    std::vector<Eigen::MatrixXf> taps;
    Eigen::MatrixXf output;
    Eigen::MatrixXf bias;

private:
    void writeRing (const float* input) noexcept;
    void advance() noexcept;
};

template <int Cin, int Cout, int K, int D>
StreamingConv<Cin, Cout, K, D>::StreamingConv()
{
    ring.setZero (2 * ringDepth, Cin);
    output.setZero (1, Cout);
    bias.setZero (1, Cout);
    taps.resize (static_cast<std::size_t> (K));

    for (auto& tap : taps)
        tap.setZero (Cin, Cout);

    reset();
}

template <int Cin, int Cout, int K, int D>
void StreamingConv<Cin, Cout, K, D>::reset() noexcept
{
    position = 0;
    ring.setZero();
}

template <int Cin, int Cout, int K, int D>
void StreamingConv<Cin, Cout, K, D>::writeRing (const float* input) noexcept
{
    // Each input goes in twice, R rows apart, so the K tap rows are always one contiguous run of
    // row indices and no tap ever needs a modulo.
    for (int c = 0; c < Cin; ++c)
    {
        ring (position, c) = input[c];
        ring (position + ringDepth, c) = input[c];
    }
}

template <int Cin, int Cout, int K, int D>
void StreamingConv<Cin, Cout, K, D>::advance() noexcept
{
    position = position == 0 ? ringDepth - 1 : position - 1;
}

template <int Cin, int Cout, int K, int D>
void StreamingConv<Cin, Cout, K, D>::push (const float* input) noexcept
{
    writeRing (input);
    advance();
}

template <int Cin, int Cout, int K, int D>
void StreamingConv<Cin, Cout, K, D>::step (const float* input) noexcept
{
    writeRing (input);

    output = bias;

    // noalias() lets Eigen accumulate each product straight into the output instead of through a
    // heap temporary; the sum is still ((bias + P0) + P1) + P2, tap 0 first.
    for (int k = 0; k < K; ++k)
        output.noalias() += ring.row (position + k * D) * taps[static_cast<std::size_t> (k)];

    advance();
}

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
