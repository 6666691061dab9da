/*
 * Implements Parcel, a growable byte buffer written little-endian, together with a list of the
 * live binder objects written into it. Writes append at size_ through appendRaw, which doubles the
 * buffer and fails past kMaxParcelSize. Reads go through a ParcelReader that starts at position_
 * and stores where it stopped. Buffers within a size range are not freed on release but kept in a
 * small process-wide pool, under a mutex, for the next large parcel.
 */
#include <ovix/parcel.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <ovix/binder.h>
#include <ovix/text_output.h>

#include "wire/coding.h"

namespace ovix {
using coding::loadLe32;
using coding::pad4;
using coding::storeLe32;

namespace {

// The buffers of a large transaction come and go with every one, in the caller, the host and the
// reply: fresh pages for each cost a page fault every 4 KiB, which took most of a 1 MiB
// transaction's time. So a process keeps two of them for the next, whatever its connections.
constexpr size_t kKeptFrom = 256 * 1024;
// Only buffers from kKeptFrom up to kKeptUpTo bytes are kept; any other size is freed on release.
constexpr size_t kKeptUpTo = 2 * kMaxTransactionSize;
constexpr size_t kMostKept = 2;

struct Kept {
  uint8_t* data = nullptr;
  size_t capacity = 0;
};
constinit std::mutex gKeptMutex;
constinit Kept gKept[kMostKept];

// A kept buffer of at least `capacity` bytes (the smallest there is), or null.
Kept takeKept(size_t capacity) {
  std::lock_guard lock(gKeptMutex);
  Kept* best = nullptr;
  for (Kept& kept : gKept) {
    // Best fit: of the kept buffers large enough, the smallest. With 300 KiB and 1 MiB kept, a
    // request for 260 KiB takes the 300 KiB one.
    if (kept.data && kept.capacity >= capacity && (!best || kept.capacity < best->capacity)) {
      best = &kept;
    }
  }
  return best ? std::exchange(*best, Kept{}) : Kept{};
}

void release(uint8_t* data, size_t capacity) {
  // A buffer of a kept size goes into the first free slot. When both slots are taken, or the size
  // is outside the range, it is freed; free on null does nothing.
  if (data && capacity >= kKeptFrom && capacity <= kKeptUpTo) {
    std::lock_guard lock(gKeptMutex);
    for (Kept& kept : gKept) {
      if (kept.data) continue;
      kept = {data, capacity};
      return;
    }
  }
  std::free(data);
}

}  // namespace

Parcel::Parcel() = default;

status_t Parcel::copyFrom(const Parcel& other) {
  if (this == &other) return kOk;
  // The copy is built aside and moved in, so a failed copy leaves this parcel as it was.
  Parcel copy;
  status_t status = copy.setData(other.data_, other.size_);
  if (status != kOk) return status;
  copy.position_ = other.position_;
  copy.objects_ = other.objects_;
  *this = std::move(copy);
  return kOk;
}

Parcel::Parcel(Parcel&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      position_(std::exchange(other.position_, 0)),
      objects_(std::move(other.objects_)) {
  other.objects_.clear();
}

Parcel& Parcel::operator=(Parcel&& other) noexcept {
  if (this != &other) {
    release(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    position_ = std::exchange(other.position_, 0);
    objects_ = std::move(other.objects_);
    other.objects_.clear();
  }
  return *this;
}

Parcel::~Parcel() {
  release(data_, capacity_);
}

// Keeps the buffer and its capacity for the next write or receive; only the contents are
// forgotten.
void Parcel::clear() {
  size_ = 0;
  position_ = 0;
  objects_.clear();
}

void Parcel::setObjects(std::vector<ParcelObject> objects) {
  objects_ = std::move(objects);
}

status_t Parcel::setData(const void* bytes, size_t count) {
  if (count > kMaxParcelSize) return kTooLarge;
  clear();
  if (count == 0) return kOk;  // nothing to copy, and no buffer needed
  // clear has set size_ to 0, so the bytes land at the start of the buffer.
  uint8_t* p = appendRaw(count);
  if (!p) return kNoMemory;
  std::memcpy(p, bytes, count);
  return kOk;
}

// Empties the parcel and returns a buffer of at least capacity bytes to receive into, or null when
// it cannot grow. The size stays 0 until setDataSize.
uint8_t* Parcel::prepareForReceive(size_t capacity) {
  clear();
  if (capacity > capacity_ && grow(capacity) != kOk) return nullptr;
  return data_;
}

// Unlike prepareForReceive, this keeps what is held, so a receive can continue into a larger
// buffer.
uint8_t* Parcel::growForReceive(size_t capacity) {
  if (capacity > capacity_ && grow(capacity) != kOk) return nullptr;
  return data_;
}

void Parcel::setDataSize(size_t size) {
  // Clamped to the capacity, so size_ never claims more than the buffer holds; reading starts over
  // at 0.
  size_ = size <= capacity_ ? size : capacity_;
  position_ = 0;
}

status_t Parcel::grow(size_t needed) {
  // Doubles from at least 64 until needed fits: from capacity 64, needing 200 gives 128 and then
  // 256.
  size_t capacity = capacity_ < 64 ? 64 : capacity_;
  while (capacity < needed) capacity *= 2;
  // A size the pool keeps may be served by a kept buffer of at least that size, possibly larger,
  // instead of a new allocation.
  if (capacity >= kKeptFrom) {
    if (const Kept kept = takeKept(capacity); kept.data) {
      if (data_) std::memcpy(kept.data, data_, capacity_);  // all it holds, received or written
      release(data_, capacity_);
      data_ = kept.data;
      capacity_ = kept.capacity;
      return kOk;
    }
  }
  auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
  if (!grown) return kNoMemory;
  data_ = grown;
  capacity_ = capacity;
  return kOk;
}

uint8_t* Parcel::appendRaw(size_t count) {
  // Compared by subtraction rather than as size_ + count, which a huge count could wrap past the
  // limit.
  if (count > kMaxParcelSize - size_) return nullptr;
  if (size_ + count > capacity_ && grow(size_ + count) != kOk) return nullptr;
  // The pointer is into the current buffer and is good only until a later write grows it.
  uint8_t* p = data_ + size_;
  size_ += count;
  return p;
}

status_t Parcel::writeInt32(int32_t value) {
  if (4 > kMaxParcelSize - size_) return kTooLarge;
  uint8_t* p = appendRaw(4);
  if (!p) return kNoMemory;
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
  // Zeroed first, so the terminating unit and the padding come out as zeros.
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
  // Rolling size_ back removes a half-written token; its bytes stay in the buffer but are no
  // longer part of the parcel.
  if (status != kOk) size_ = start;  // all or nothing
  return status;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  if (binder && objects_.size() >= kMaxObjectsPerParcel) return kLimitExceeded;
  const size_t start = size_;
  // A live object's entry is filled in by the transport, which knows the connection.
  status_t status = writeInt32(binder ? kSenderObjectKind : kNullBinderKind);
  if (status == kOk) status = writeInt32(0);
  if (status == kOk && binder) {
    try {
      // The recorded offset points at the object's two words, so the transport can find and fill
      // them in.
      objects_.push_back({start, binder});
    } catch (const std::bad_alloc&) {
      status = kNoMemory;
    }
  }
  if (status != kOk) size_ = start;
  return status;
}

template <typename Read>
auto Parcel::readHere(Read read) {
  ParcelReader reader(*this);
  reader.setPosition(position_);
  auto result = read(reader);
  position_ = reader.position();
  return result;
}

status_t Parcel::readInt32(int32_t* value) {
  return readHere([&](ParcelReader& in) { return in.readInt32(value); });
}
int32_t Parcel::readInt32() {
  return readHere([](ParcelReader& in) { return in.readInt32(); });
}
status_t Parcel::readUint32(uint32_t* value) {
  return readHere([&](ParcelReader& in) { return in.readUint32(value); });
}
status_t Parcel::readString16(String16* text) {
  return readHere([&](ParcelReader& in) { return in.readString16(text); });
}
String16 Parcel::readString16() {
  return readHere([](ParcelReader& in) { return in.readString16(); });
}
status_t Parcel::readOptionalString16(std::optional<String16>* text) {
  return readHere([&](ParcelReader& in) { return in.readOptionalString16(text); });
}
status_t Parcel::enforceInterface(const String16& interfaceName) {
  return readHere([&](ParcelReader& in) { return in.enforceInterface(interfaceName); });
}
status_t Parcel::readInterfaceToken(String16* interfaceName) {
  return readHere([&](ParcelReader& in) { return in.readInterfaceToken(interfaceName); });
}
status_t Parcel::readNullBinder() {
  return readHere([](ParcelReader& in) { return in.readNullBinder(); });
}

status_t Parcel::readStrongBinder(sp<IBinder>* binder) {
  return readHere([&](ParcelReader& in) { return in.readStrongBinder(binder); });
}

void Parcel::print(TextOutput& out) const {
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
        // A row's last, partial word is shown byte by byte, in memory order, rather than as a
        // little-endian word.
        for (size_t b = word; b < rowEnd; ++b) appendHex(text, data_[b], 2);  // bytes in order
      }
    }
    // Lines up the text column on a short last row. With 5 bytes, the words read "01020304 05",
    // which is 11 characters, so 24 spaces are added.
    text.append(wordsStart + 35 - text.size(), ' ');  // four words and three separators
    text += "  '";
    for (size_t b = row; b < rowEnd; ++b) {
      text += data_[b] >= 0x20 && data_[b] <= 0x7E ? static_cast<char>(data_[b]) : '.';
    }
    text += '\'';
  }
  out.write(text.data(), text.size());
}

status_t Parcel::readBool(bool* value) {
  return readHere([&](ParcelReader& in) { return in.readBool(value); });
}
status_t Parcel::readInt64(int64_t* value) {
  return readHere([&](ParcelReader& in) { return in.readInt64(value); });
}
status_t Parcel::readUint64(uint64_t* value) {
  return readHere([&](ParcelReader& in) { return in.readUint64(value); });
}
status_t Parcel::readDouble(double* value) {
  return readHere([&](ParcelReader& in) { return in.readDouble(value); });
}
status_t Parcel::readByteArray(std::vector<uint8_t>* bytes) {
  return readHere([&](ParcelReader& in) { return in.readByteArray(bytes); });
}
status_t Parcel::readOptionalByteArray(std::optional<std::vector<uint8_t>>* bytes) {
  return readHere([&](ParcelReader& in) { return in.readOptionalByteArray(bytes); });
}

}  // namespace ovix
