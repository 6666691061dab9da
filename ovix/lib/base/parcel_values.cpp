// The value types of interface definitions, beside parcel.cpp's words and strings: bool, 64-bit
// integers, doubles and bytes, in the layout docs/protocol.md gives.
#include <ovix/parcel.h>

#include <bit>
#include <cstring>

#include "wire/coding.h"

namespace ovix {
using coding::pad4;

// The low 32 bits go first, then the high: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01.
status_t Parcel::writeUint64(uint64_t value) {
  const size_t start = size_;
  status_t status = writeInt32(static_cast<int32_t>(static_cast<uint32_t>(value)));
  if (status == kOk) status = writeInt32(static_cast<int32_t>(static_cast<uint32_t>(value >> 32)));
  // If the second word fails, the size is cut back so no half value stays written.
  if (status != kOk) size_ = start;
  return status;
}

status_t Parcel::writeDouble(double value) {
  // The IEEE bit pattern is written as is, so -0.0 and infinities come back bit for bit.
  return writeUint64(std::bit_cast<uint64_t>(value));
}

status_t Parcel::writeByteArray(const uint8_t* bytes, size_t count) {
  // Both limits are checked before anything is written, and subtracting from what is left avoids
  // overflow; five bytes take 4 + pad4(5) = 12 bytes.
  if (count > kMaxParcelSize - 4 || pad4(count) + 4 > kMaxParcelSize - size_) return kTooLarge;
  const size_t start = size_;
  status_t status = writeInt32(static_cast<int32_t>(count));
  uint8_t* p = status == kOk ? appendRaw(pad4(count)) : nullptr;
  if (!p) {
    size_ = start;
    return status == kOk ? kNoMemory : status;
  }
  if (count > 0) std::memcpy(p, bytes, count);
  // The padding is zeroed because readers refuse any other padding.
  std::memset(p + count, 0, pad4(count) - count);
  return kOk;
}

status_t ParcelReader::readBool(bool* value) {
  *value = false;
  return allOrNothing([&]() -> status_t {
    int32_t word;
    if (readInt32(&word) != kOk) return kNotEnoughData;
    // Only 0 and 1 are booleans; a word of 2 gives kBadValue and leaves the value false.
    if (word != 0 && word != 1) return kBadValue;
    *value = word == 1;
    return kOk;
  });
}

status_t ParcelReader::readUint64(uint64_t* value) {
  *value = 0;
  return allOrNothing([&]() -> status_t {
    uint32_t low, high;
    if (readUint32(&low) != kOk || readUint32(&high) != kOk) return kNotEnoughData;
    *value = uint64_t{high} << 32 | low;
    return kOk;
  });
}

status_t ParcelReader::readInt64(int64_t* value) {
  uint64_t bits;
  // On failure readUint64 stored 0, so the result is 0 rather than undefined; readDouble likewise
  // yields +0.0.
  const status_t status = readUint64(&bits);
  *value = static_cast<int64_t>(bits);
  return status;
}

status_t ParcelReader::readDouble(double* value) {
  uint64_t bits;
  const status_t status = readUint64(&bits);
  *value = std::bit_cast<double>(bits);
  return status;
}

// This is not wrapped in allOrNothing itself; its caller is, so the length word it consumed is
// given back on failure.
status_t ParcelReader::readByteCount(size_t* count, bool* absent) {
  int32_t word;
  if (readInt32(&word) != kOk) return kNotEnoughData;
  *absent = word == -1;
  if (*absent) return kOk;
  if (word < 0) return kBadValue;
  // Checked against what is left before anything is allocated.
  *count = static_cast<size_t>(word);
  // The count is checked against what is left before any allocation, so 100 bytes announced with 4
  // present gives kNotEnoughData.
  return pad4(*count) <= available() ? kOk : kNotEnoughData;
}

status_t ParcelReader::readOptionalByteArray(std::optional<std::vector<uint8_t>>* bytes) {
  bytes->reset();
  return allOrNothing([&]() -> status_t {
    size_t count = 0;
    bool absent = false;
    if (const status_t status = readByteCount(&count, &absent); status != kOk || absent) {
      return status;
    }
    // This is not null, since readByteCount already found pad4(count) bytes left.
    const uint8_t* p = readRaw(pad4(count));
    // The padding is zero bytes: anything else is not what a writer wrote.
    for (size_t i = count; i < pad4(count); ++i) {
      if (p[i] != 0) return kBadValue;
    }
    bytes->emplace(p, p + count);
    return kOk;
  });
}

status_t ParcelReader::readByteArray(std::vector<uint8_t>* bytes) {
  std::optional<std::vector<uint8_t>> optional;
  const status_t status = allOrNothing([&]() -> status_t {
    const status_t read = readOptionalByteArray(&optional);
    // Absent bytes where bytes are required become kBadValue, rolled back by this outer
    // allOrNothing.
    return read == kOk && !optional ? kBadValue : read;
  });
  *bytes = status == kOk ? std::move(*optional) : std::vector<uint8_t>();
  return status;
}

}  // namespace ovix
