// The request and reply buffer of a transaction.
//
// Writes append to the end; reads advance a position from the start. The encoding is fixed
// (docs/protocol.md): little-endian, every item padded to 4 bytes. Every read is bounds-checked:
// a read past the end or of a malformed item returns an error status, yields a defined value
// (0, an empty string) and leaves the position where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <ovix/ref_base.h>
#include <ovix/status.h>
#include <ovix/string16.h>

namespace ovix {

class IBinder;
class TextOutput;

// The first word of an interface token: 'O','V','I','X', first character in the high byte.
inline constexpr int32_t kInterfaceTokenMagic = 0x4F564958;
// The kind word of a null binder reference: 'N','U','L','L'.
inline constexpr int32_t kNullBinderKind = 0x4E554C4C;
// The largest parcel: sizes and lengths must fit an int32 on the wire. Writes past it fail with
// kTooLarge. A transaction carries far less (kMaxTransactionSize in binder.h).
inline constexpr size_t kMaxParcelSize = 0x7FFFFFFF;

class Parcel {
 public:
  Parcel() = default;
  Parcel(const Parcel& other);
  Parcel& operator=(const Parcel& other);
  Parcel(Parcel&& other) noexcept;
  Parcel& operator=(Parcel&& other) noexcept;
  ~Parcel();

  const uint8_t* data() const { return data_; }
  size_t dataSize() const { return size_; }
  size_t dataPosition() const { return position_; }
  size_t dataAvailable() const { return size_ - position_; }
  void setDataPosition(size_t position) const { position_ = position <= size_ ? position : size_; }
  // Replaces the contents with a copy of `bytes` and rewinds.
  status_t setData(const void* bytes, size_t count);
  void clear();

  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value) { return writeInt32(static_cast<int32_t>(value)); }
  status_t writeString16(const String16& text);
  status_t writeNullString16() { return writeInt32(-1); }
  status_t writeInterfaceToken(const String16& interfaceName);
  // Only the null reference travels: a live binder cannot be flattened into bytes, and writing one
  // fails with kInvalidOperation and writes nothing.
  status_t writeStrongBinder(const sp<IBinder>& binder);

  status_t readInt32(int32_t* value) const;
  int32_t readInt32() const;
  status_t readUint32(uint32_t* value) const {
    int32_t word;
    status_t status = readInt32(&word);
    if (status == kOk) *value = static_cast<uint32_t>(word);
    return status;
  }
  status_t readString16(String16* text) const;  // an absent string is kBadValue
  String16 readString16() const;                // empty when no string is there
  // Reads a string that may be absent (the -1 marker): `text` is reset for an absent one.
  status_t readOptionalString16(std::optional<String16>* text) const;
  // Reads an interface token; kBadType when it names another interface or is malformed.
  status_t enforceInterface(const String16& interfaceName) const;
  status_t readInterfaceToken(String16* interfaceName) const;
  // Reads a binder reference; only the null reference is readable (kBadValue otherwise).
  status_t readNullBinder() const;

  // The rendering shown by tools: "Parcel(empty)", or "Parcel(N bytes)" followed by one row per 16
  // bytes (offset, four little-endian words, the printable bytes). No line end after the last row.
  // `flags` is reserved and ignored.
  void print(TextOutput& out, unsigned int flags = 0) const;

  // For the transport: makes room for `capacity` bytes (contents undefined), to be filled in place
  // and then sized with setDataSize. Returns null when memory runs out.
  uint8_t* prepareForReceive(size_t capacity);
  void setDataSize(size_t size);

 private:
  status_t grow(size_t extra);
  uint8_t* appendRaw(size_t count);
  const uint8_t* readRaw(size_t count) const;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  mutable size_t position_ = 0;
};

}  // namespace ovix
