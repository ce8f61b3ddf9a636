#pragma once

#include <string>
#include <vector>

// decodeBase64Floats: appends the little-endian float32 values of a base64 text (RFC 4648
// alphabet; stops at the first other character) to a vector. Allocates; message thread only.
void decodeBase64Floats (const std::string& text, std::vector<float>& destination);
