#pragma once

#include <cstddef>

// kWeightStrings: the network's trained parameters as 424 base64 texts of little-endian float32
// values (taps then bias per layer); constant data, read on the message thread while a model is built.
constexpr std::size_t kNumWeightStrings = 424;
extern const char* const kWeightStrings[kNumWeightStrings];
