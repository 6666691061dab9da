// Little-endian words and the sizes of encoded items: the one place that knows how the wire lays
// out a number. Parcels, frames and the manager's page arithmetic all use these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovix::coding {

// Rounds up to the next multiple of 4, the alignment of every item in a parcel.
constexpr size_t pad4(size_t n) {
  return (n + 3) & ~size_t{3};
}

inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t loadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The bytes a String16 of `units` code units takes in a parcel: the length word, the units, a
// zero unit, padding to 4.
constexpr size_t encodedString16Size(size_t units) {
  return 4 + pad4((units + 1) * 2);
}

}  // namespace ovix::coding
