/*
 * Implements a growable byte buffer that is written by appending at its end and read through a
 * separate cursor. It holds 32-bit little-endian words, length-prefixed UTF-16 strings padded to 4
 * bytes, interface tokens (a magic word then a name) and null binders (a kind word then a zero
 * handle). Every write goes through appendRaw, which caps the size at kMaxParcelSize and grows the
 * buffer by doubling. Every read goes through readRaw, which moves the cursor only when enough
 * bytes remain. Compound reads and writes put the cursor or size back when they fail. A receiver
 * calls prepareForReceive, fills the buffer directly, then calls setDataSize.
 */
#include <ovix/parcel.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <ovix/binder.h>
#include <ovix/text_output.h>

#include "coding.h"

namespace ovix {
using coding::loadLe32;
using coding::pad4;
using coding::storeLe32;

// Copies only the used bytes, so capacity is sized for those. The read position is carried over
// only when the copy succeeded.
Parcel::Parcel(const Parcel& other) {
  if (setData(other.data_, other.size_) == kOk) position_ = other.position_;
}

Parcel& Parcel::operator=(const Parcel& other) {
  if (this != &other) {
    // The copy is built before the move, so this parcel's old buffer is freed only once the new
    // one exists.
    Parcel copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Leaves `other` with a null buffer, so its destructor frees nothing.
Parcel::Parcel(Parcel&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      position_(std::exchange(other.position_, 0)) {}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    position_ = std::exchange(other.position_, 0);
  }
  return *this;
}

Parcel::~Parcel() {
  std::free(data_);
}

// Keeps the buffer and its capacity, so later writes reuse the memory.
void Parcel::clear() {
  size_ = 0;
  position_ = 0;
}

status_t Parcel::setData(const void* bytes, size_t count) {
  // An oversized count is refused before clear(), so the old contents survive. A failed allocation
  // leaves the parcel empty.
  if (count > kMaxParcelSize) return kTooLarge;
  clear();
  if (count == 0) return kOk;  // nothing to copy, and no buffer needed
  uint8_t* p = appendRaw(count);
  if (!p) return kNoMemory;
  std::memcpy(p, bytes, count);
  return kOk;
}

// Reuses the buffer when it is already large enough. The caller writes into it and then calls
// setDataSize.
uint8_t* Parcel::prepareForReceive(size_t capacity) {
  clear();
  if (capacity > capacity_ && grow(capacity) != kOk) return nullptr;
  return data_;
}

void Parcel::setDataSize(size_t size) {
  // Clamped to the capacity: a size of 100 with a capacity of 64 becomes 64. The cursor restarts
  // at the first byte.
  size_ = size <= capacity_ ? size : capacity_;
  position_ = 0;
}

status_t Parcel::grow(size_t needed) {
  // Needing 200 bytes from a capacity of 0 goes 64, 128, 256. If realloc fails, the old buffer
  // stays.
  size_t capacity = capacity_ < 64 ? 64 : capacity_;
  while (capacity < needed) capacity *= 2;
  auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
  if (!grown) return kNoMemory;
  data_ = grown;
  capacity_ = capacity;
  return kOk;
}

uint8_t* Parcel::appendRaw(size_t count) {
  // Written as a subtraction so that size_ + count cannot overflow. The returned pointer is valid
  // only until the next growth.
  if (count > kMaxParcelSize - size_) return nullptr;
  if (size_ + count > capacity_ && grow(size_ + count) != kOk) return nullptr;
  uint8_t* p = data_ + size_;
  size_ += count;
  return p;
}

const uint8_t* Parcel::readRaw(size_t count) const {
  // position_ never exceeds size_, so this subtraction cannot wrap.
  if (count > size_ - position_) return nullptr;
  const uint8_t* p = data_ + position_;
  position_ += count;
  return p;
}

status_t Parcel::writeInt32(int32_t value) {
  if (4 > kMaxParcelSize - size_) return kTooLarge;
  uint8_t* p = appendRaw(4);
  if (!p) return kNoMemory;
  // Low byte first: 0x01020304 is stored as 04 03 02 01.
  storeLe32(p, static_cast<uint32_t>(value));
  return kOk;
}

status_t Parcel::writeString16(const String16& text) {
  // length word, the units, one zero unit, padding to 4
  if (text.size() > (kMaxParcelSize - 8) / 2) return kTooLarge;
  const size_t bytes = coding::encodedString16Size(text.size());
  if (bytes > kMaxParcelSize - size_) return kTooLarge;
  uint8_t* p = appendRaw(bytes);
  if (!p) return kNoMemory;
  // Zeroes the terminator and the padding.
  std::memset(p, 0, bytes);
  storeLe32(p, static_cast<uint32_t>(text.size()));
  p += 4;
  for (size_t i = 0; i < text.size(); ++i) {
    p[2 * i] = static_cast<uint8_t>(text[i]);
    p[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return kOk;
}

status_t Parcel::writeInterfaceToken(const String16& interfaceName) {
  const size_t start = size_;
  status_t status = writeInt32(kInterfaceTokenMagic);
  if (status == kOk) status = writeString16(interfaceName);
  if (status != kOk) size_ = start;  // all or nothing
  return status;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  // Only the null form is written: a kind word and a zero handle, which readNullBinder checks.
  if (binder) return kInvalidOperation;
  const size_t start = size_;
  status_t status = writeInt32(kNullBinderKind);
  if (status == kOk) status = writeInt32(0);
  if (status != kOk) size_ = start;
  return status;
}

status_t Parcel::readInt32(int32_t* value) const {
  const uint8_t* p = readRaw(4);
  if (!p) {
    *value = 0;
    return kNotEnoughData;
  }
  *value = static_cast<int32_t>(loadLe32(p));
  return kOk;
}

int32_t Parcel::readInt32() const {
  int32_t value;
  discard(readInt32(&value), "this form yields 0 where nothing can be read");
  return value;
}

status_t Parcel::readOptionalString16(std::optional<String16>* text) const {
  text->reset();
  const size_t start = position_;
  int32_t length;
  if (readInt32(&length) != kOk) return kNotEnoughData;
  // A length of -1 is a null string. The cursor stays past the length word.
  if (length == -1) return kOk;
  // The length is checked against what is left before anything is allocated.
  if (length < 0 || static_cast<size_t>(length) >= dataAvailable() / 2) {
    position_ = start;
    return length < 0 ? kBadValue : kNotEnoughData;
  }
  const size_t units = static_cast<size_t>(length);
  const uint8_t* p = readRaw(pad4((units + 1) * 2));
  // A missing zero terminator is kBadValue, and the cursor goes back to before the length word.
  if (!p || p[2 * units] != 0 || p[2 * units + 1] != 0) {
    position_ = start;
    return p ? kBadValue : kNotEnoughData;
  }
  std::u16string decoded(units, u'\0');
  for (size_t i = 0; i < units; ++i) {
    decoded[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
  }
  text->emplace(std::move(decoded));
  return kOk;
}

status_t Parcel::readString16(String16* text) const {
  const size_t start = position_;
  std::optional<String16> optional;
  status_t status = readOptionalString16(&optional);
  // A null string is an error here. On any failure the text is empty.
  if (status == kOk && !optional) {
    position_ = start;
    status = kBadValue;
  }
  *text = status == kOk ? std::move(*optional) : String16();
  return status;
}

String16 Parcel::readString16() const {
  String16 text;
  discard(readString16(&text), "this form yields an empty string where none can be read");
  return text;
}

status_t Parcel::readInterfaceToken(String16* interfaceName) const {
  const size_t start = position_;
  int32_t magic;
  status_t status = readInt32(&magic);
  // A wrong magic word is kBadType.
  if (status == kOk && magic != kInterfaceTokenMagic) status = kBadType;
  if (status == kOk) status = readString16(interfaceName);
  if (status != kOk) {
    position_ = start;
    *interfaceName = String16();
  }
  return status;
}

status_t Parcel::enforceInterface(const String16& interfaceName) const {
  const size_t start = position_;
  String16 actual;
  status_t status = readInterfaceToken(&actual);
  if (status == kOk && actual != interfaceName) {
    position_ = start;
    return kBadType;
  }
  // Every failure, including short data, is reported as kBadType, with the cursor back at the
  // token.
  return status == kOk ? kOk : kBadType;
}

status_t Parcel::readNullBinder() const {
  const size_t start = position_;
  int32_t kind;
  int32_t handle;
  // Both words are read before either is checked, so short data is kNotEnoughData and not
  // kBadValue.
  if (readInt32(&kind) != kOk || readInt32(&handle) != kOk) {
    position_ = start;
    return kNotEnoughData;
  }
  if (kind != kNullBinderKind || handle != 0) {
    position_ = start;
    return kBadValue;
  }
  return kOk;
}

// Prints rows of 16 bytes. Each row shows its hex offset, up to four little-endian words and the
// printable ASCII, with '.' for any other byte.
void Parcel::print(TextOutput& out, unsigned int /*flags*/) const {
  if (size_ == 0) {
    out << "Parcel(empty)";
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto appendHex = [](std::string& text, uint64_t value, int digits) {
    char cell[16];
    for (int i = digits - 1; i >= 0; --i, value >>= 4) cell[i] = kHex[value & 0xF];
    text.append(cell, static_cast<size_t>(digits));
  };
  std::string text = "Parcel(" + std::to_string(size_) + " bytes)";
  text.reserve(text.size() + (size_ + 15) / 16 * 64);
  for (size_t row = 0; row < size_; row += 16) {
    const size_t rowEnd = row + 16 < size_ ? row + 16 : size_;
    text += "\n  ";
    int offsetDigits = 4;  // at least four, more when the offset needs them
    while (offsetDigits < 16 && (row >> (4 * offsetDigits)) != 0) ++offsetDigits;
    appendHex(text, row, offsetDigits);
    text += ": ";
    const size_t wordsStart = text.size();
    for (size_t word = row; word < rowEnd; word += 4) {
      if (word != row) text += ' ';
      if (word + 4 <= rowEnd) {
        appendHex(text, loadLe32(data_ + word), 8);
      } else {
        // A partial word at the end is printed as 2 hex digits per byte in memory order, not as a
        // word.
        for (size_t b = word; b < rowEnd; ++b) appendHex(text, data_[b], 2);  // bytes in order
      }
    }
    // Pads every row to the width of a full row, 35 characters, so the character columns line up.
    text.append(wordsStart + 35 - text.size(), ' ');  // four words and three separators
    text += "  '";
    for (size_t b = row; b < rowEnd; ++b) {
      text += data_[b] >= 0x20 && data_[b] <= 0x7E ? static_cast<char>(data_[b]) : '.';
    }
    text += '\'';
  }
  out.write(text.data(), text.size());
}

}  // namespace ovix
