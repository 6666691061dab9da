// The request and reply buffer of a transaction, and the reader of its items.
//
// Writes append to the end. The encoding is fixed (docs/protocol.md): little-endian, every item
// padded to 4 bytes. Reading moves a position, and only what owns that position may move it: a
// Parcel reads at its own (so reading needs a Parcel&), and a ParcelReader reads any parcel, a
// `const Parcel&` included, at a position of the reader's. That is how a service reads the
// request it is handed. Every read is bounds-checked: a read past the end or of a malformed item
// returns an error status, yields a defined value (0, an empty string) and moves nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <ovix/export.h>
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
// The kind words of a live object on a connection (docs/protocol.md): one the sender serves,
// 'O','B','J','S', and one the receiver serves, handed back to it, 'B','A','C','K'. The handle
// that follows names the object on that connection, in its owner's numbering.
inline constexpr int32_t kSenderObjectKind = 0x4F424A53;
inline constexpr int32_t kReceiverObjectKind = 0x4241434B;
// The most objects one parcel may carry; writing more fails with kLimitExceeded.
inline constexpr size_t kMaxObjectsPerParcel = 64;
// The largest parcel: sizes and lengths must fit an int32 on the wire. Writes past it fail with
// kTooLarge. A transaction carries far less (kMaxTransactionSize in binder.h).
inline constexpr size_t kMaxParcelSize = 0x7FFFFFFF;

class Parcel;

// Reads a parcel's items in order from a position of its own, without changing the parcel:
//
//   status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t) override {
//     ParcelReader in(data);
//     status_t status = in.enforceInterface(interfaceName());
//     int32_t amount;
//     if (status == kOk) status = in.readInt32(&amount);
//     ...
//
// A view: the parcel must outlive the reader and not change while the reader reads.
class OVIX_EXPORT ParcelReader {
 public:
  // Starts at the parcel's first item, wherever the parcel's own position is.
  explicit ParcelReader(const Parcel& parcel);

  // The parcel's bytes; the reader is at data() + position().
  const uint8_t* data() const { return data_; }
  size_t position() const { return position_; }
  size_t available() const { return size_ - position_; }
  // Moves to `position`, or to the end when it is past it.
  void setPosition(size_t position) { position_ = position <= size_ ? position : size_; }

  status_t readInt32(int32_t* value);
  int32_t readInt32();  // 0 when no int32 is there
  status_t readUint32(uint32_t* value);
  status_t readString16(String16* text);  // an absent string is kBadValue
  String16 readString16();                // empty when no string is there
  // Reads a string that may be absent (the -1 marker): `text` is reset for an absent one.
  status_t readOptionalString16(std::optional<String16>* text);
  // Reads an interface token; kBadType when it names another interface or is malformed.
  status_t enforceInterface(const String16& interfaceName);
  status_t readInterfaceToken(String16* interfaceName);
  // Reads a binder reference; only the null reference is readable (kBadValue otherwise).
  status_t readNullBinder();
  // Reads a binder reference: null for the null reference, else the object the parcel carries
  // there (a proxy of the sender's object, or one of this process's own handed back). kBadValue
  // for anything else, an entry written by hand as words included.
  status_t readStrongBinder(sp<IBinder>* binder);

  // A bool is an int32 0 or 1; any other value is malformed (kBadValue).
  status_t readBool(bool* value);
  // 64-bit values are two int32 words, the low one first.
  status_t readInt64(int64_t* value);
  status_t readUint64(uint64_t* value);
  // IEEE 754 binary64, its 8 bytes little-endian.
  status_t readDouble(double* value);
  // Bytes: an int32 count (-1: absent), the bytes, zero bytes to a 4-byte boundary (other padding
  // is kBadValue). Absent bytes are kBadValue here, and reset `bytes` in the optional form.
  status_t readByteArray(std::vector<uint8_t>* bytes);
  status_t readOptionalByteArray(std::optional<std::vector<uint8_t>>* bytes);

 private:
  // Runs `read`, and puts the position back where it was unless it succeeds: every read, however
  // many words it takes, is all or nothing.
  template <typename Read>
  status_t allOrNothing(Read read) {
    const size_t start = position_;
    const status_t status = read();
    if (status != kOk) position_ = start;
    return status;
  }
  const uint8_t* readRaw(size_t count);
  // The count word of a byte array: -1 for absent (`absent`), else a count whose bytes are there.
  status_t readByteCount(size_t* count, bool* absent);

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  const Parcel* parcel_;
};

// A live object a parcel carries: where its entry is, and the object.
struct ParcelObject {
  size_t offset = 0;
  sp<IBinder> binder;
};

class OVIX_EXPORT Parcel {
 public:
  Parcel();
  // A copy needs memory, which may run out: copyFrom() says so, where a copy constructor could
  // only hand back an empty parcel.
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;
  Parcel(Parcel&& other) noexcept;
  Parcel& operator=(Parcel&& other) noexcept;
  ~Parcel();

  // Makes this parcel a copy of `other`, its position included; kNoMemory leaves it as it was.
  status_t copyFrom(const Parcel& other);

  const uint8_t* data() const { return data_; }
  size_t dataSize() const { return size_; }
  size_t dataPosition() const { return position_; }
  size_t dataAvailable() const { return size_ - position_; }
  void setDataPosition(size_t position) { position_ = position <= size_ ? position : size_; }
  // Replaces the contents with a copy of `bytes` and rewinds.
  status_t setData(const void* bytes, size_t count);
  void clear();

  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value) { return writeInt32(static_cast<int32_t>(value)); }
  status_t writeString16(const String16& text);
  status_t writeNullString16() { return writeInt32(-1); }
  status_t writeInterfaceToken(const String16& interfaceName);
  // Writes a binder reference: the null one, or a live object, which the parcel keeps (at most
  // kMaxObjectsPerParcel) and the transport turns into a handle on the connection it travels
  // over. The receiver reads a proxy whose calls come back here, or, for an object it handed out
  // itself, that object. An object held from one peer cannot be sent to another
  // (kNotPassable, when the transaction is sent).
  status_t writeStrongBinder(const sp<IBinder>& binder);
  // The encodings of ParcelReader's reads of the same names.
  status_t writeBool(bool value) { return writeInt32(value ? 1 : 0); }
  status_t writeInt64(int64_t value) { return writeUint64(static_cast<uint64_t>(value)); }
  status_t writeUint64(uint64_t value);
  status_t writeDouble(double value);
  status_t writeByteArray(const uint8_t* bytes, size_t count);
  status_t writeByteArray(const std::vector<uint8_t>& bytes) {
    return writeByteArray(bytes.data(), bytes.size());
  }
  status_t writeNullByteArray() { return writeInt32(-1); }

  // Reads at this parcel's own position, moving it: the reads of ParcelReader, which says what
  // each does.
  status_t readInt32(int32_t* value);
  int32_t readInt32();
  status_t readUint32(uint32_t* value);
  status_t readString16(String16* text);
  String16 readString16();
  status_t readOptionalString16(std::optional<String16>* text);
  status_t enforceInterface(const String16& interfaceName);
  status_t readInterfaceToken(String16* interfaceName);
  status_t readNullBinder();
  status_t readStrongBinder(sp<IBinder>* binder);
  status_t readBool(bool* value);
  status_t readInt64(int64_t* value);
  status_t readUint64(uint64_t* value);
  status_t readDouble(double* value);
  status_t readByteArray(std::vector<uint8_t>* bytes);
  status_t readOptionalByteArray(std::optional<std::vector<uint8_t>>* bytes);

  // The rendering shown by tools: "Parcel(empty)", or "Parcel(N bytes)" followed by one row per 16
  // bytes (offset, four little-endian words, the printable bytes). No line end after the last row.
  void print(TextOutput& out) const;

  // For the transport: makes room for `capacity` bytes (contents undefined), to be filled in place
  // and then sized with setDataSize. Returns null when memory runs out.
  uint8_t* prepareForReceive(size_t capacity);
  // The same, but keeping the bytes received so far (dataSize() of them), for a payload that
  // arrives in pieces.
  uint8_t* growForReceive(size_t capacity);
  void setDataSize(size_t size);
  // The bytes it holds room for, whatever its data's size: what it costs in memory.
  size_t capacity() const { return capacity_; }
  // The live objects the parcel carries, in the order of their entries.
  const std::vector<ParcelObject>& objects() const { return objects_; }
  void setObjects(std::vector<ParcelObject> objects);

 private:
  // Runs `read` on a reader at this parcel's position and keeps where the reader got to.
  template <typename Read>
  auto readHere(Read read);
  status_t grow(size_t extra);
  uint8_t* appendRaw(size_t count);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t position_ = 0;
  std::vector<ParcelObject> objects_;
};

}  // namespace ovix
