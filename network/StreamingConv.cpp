/*
 * Compiles every StreamingConv shape once, matching the header's extern template declarations, so
 * other files link against these instead of instantiating them; a shape missing here fails at link
 * time.
 */
#include "network/StreamingConv.h"

template class StreamingConv<1, 16, 3>;
template class StreamingConv<16, 16, 3>;
template class StreamingConv<16, 32, 3>;
template class StreamingConv<32, 32, 3>;
template class StreamingConv<32, 64, 3>;
template class StreamingConv<64, 24, 1>;
template class StreamingConv<384, 192, 1>;
template class StreamingConv<192, 32, 1>;
// The dilated three-tap branch convolutions for the blocks of dilation 2, 4 and 8; dilation 1
// shares the 32 -> 32 instantiation above.
template class StreamingConv<32, 32, 3, 2>;
template class StreamingConv<32, 32, 3, 4>;
template class StreamingConv<32, 32, 3, 8>;
template class StreamingConv<256, 192, 1>;
template class StreamingConv<192, 128, 1>;
