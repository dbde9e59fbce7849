// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks.
#pragma once

#include <cstddef>
#include <string>

// Length of the encoding of nLength bytes, without a terminator.
size_t Base64EncodedLength(size_t nLength);
std::string Base64Encode(const void* pData, size_t nLength);
