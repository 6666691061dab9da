#pragma once

#include <cstdint>

namespace tarvik {

// Reads a number as atoi does (leading white space, an optional sign, decimal digits up to the
// first other character; no digits is 0) and returns its low 32 bits. Values beyond the range
// from -2147483648 to 4294967295 are clamped to it first, so 4294967295 gives 0xFFFFFFFF, which is
// -1 as an int32, and no input overflows.
uint32_t parseNumber32(const char* text);

inline int32_t parseInt32(const char* text) {
  return static_cast<int32_t>(parseNumber32(text));
}

}  // namespace tarvik
