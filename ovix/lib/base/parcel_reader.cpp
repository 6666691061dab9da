// Reading a parcel: a view with a position of its own, every read all or nothing, in the layout
// docs/protocol.md gives.
#include <ovix/parcel.h>

#include <cstring>
#include <string>

#include <ovix/binder.h>

#include "wire/coding.h"

namespace ovix {
using coding::loadLe32;
using coding::pad4;

// Reads start at offset 0 of the parcel's bytes and move only this reader's position, never the
// parcel's own, so several readers can walk one const parcel at once.
ParcelReader::ParcelReader(const Parcel& parcel)
    : data_(parcel.data()), size_(parcel.dataSize()), parcel_(&parcel) {}

const uint8_t* ParcelReader::readRaw(size_t count) {
  // Comparing with what is left, rather than adding to the position, cannot overflow; a null
  // return leaves the position unchanged.
  if (count > size_ - position_) return nullptr;
  const uint8_t* p = data_ + position_;
  position_ += count;
  return p;
}

status_t ParcelReader::readInt32(int32_t* value) {
  // On short data the value is set to 0 rather than left as it was.
  const uint8_t* p = readRaw(4);
  *value = p ? static_cast<int32_t>(loadLe32(p)) : 0;
  return p ? kOk : kNotEnoughData;
}

int32_t ParcelReader::readInt32() {
  int32_t value;
  discard(readInt32(&value), "this form yields 0 where nothing can be read");
  return value;
}

status_t ParcelReader::readUint32(uint32_t* value) {
  int32_t word;
  const status_t status = readInt32(&word);
  *value = static_cast<uint32_t>(word);
  return status;
}

status_t ParcelReader::readOptionalString16(std::optional<String16>* text) {
  text->reset();
  return allOrNothing([&]() -> status_t {
    int32_t length;
    if (readInt32(&length) != kOk) return kNotEnoughData;
    if (length == -1) return kOk;
    if (length < 0) return kBadValue;
    // The length is checked against what is left before anything is allocated.
    const auto units = static_cast<size_t>(length);
    // The string needs (units + 1) * 2 bytes, so units + 1 must be at most available() / 2;
    // dividing instead of multiplying keeps a length such as 0x7FFFFFFF from wrapping. For "hi"
    // with 8 bytes left after its length word, 2 < 4 passes and pad4(6) = 8 bytes are taken.
    if (units >= available() / 2) return kNotEnoughData;
    const uint8_t* p = readRaw(pad4((units + 1) * 2));
    if (!p) return kNotEnoughData;
    if (p[2 * units] != 0 || p[2 * units + 1] != 0) return kBadValue;  // no terminator
    std::u16string decoded(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
      // Each unit is two bytes, low byte first.
      decoded[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    }
    // (Assigned rather than emplaced: GCC 12 at -O2 takes the moved string for uninitialised.)
    *text = String16(std::move(decoded));
    return kOk;
  });
}

status_t ParcelReader::readString16(String16* text) {
  std::optional<String16> optional;
  const status_t status = allOrNothing([&]() -> status_t {
    const status_t read = readOptionalString16(&optional);
    // An absent string is a successful read of the optional form, so it becomes kBadValue here,
    // and this enclosing allOrNothing puts the position back before its length word.
    return read == kOk && !optional ? kBadValue : read;
  });
  *text = status == kOk ? std::move(*optional) : String16();
  return status;
}

String16 ParcelReader::readString16() {
  String16 text;
  discard(readString16(&text), "this form yields an empty string where none can be read");
  return text;
}

status_t ParcelReader::readInterfaceToken(String16* interfaceName) {
  const status_t status = allOrNothing([&]() -> status_t {
    int32_t magic;
    status_t read = readInt32(&magic);
    // The magic word must come before the name; any other word is a type mismatch, not a malformed
    // value.
    if (read == kOk && magic != kInterfaceTokenMagic) return kBadType;
    return read == kOk ? readString16(interfaceName) : read;
  });
  if (status != kOk) *interfaceName = String16();
  return status;
}

status_t ParcelReader::enforceInterface(const String16& interfaceName) {
  return allOrNothing([&] {
    String16 actual;
    // Any failure, truncation included, is reported as kBadType, and a token that reads well but
    // names another interface is rolled back as a whole.
    return readInterfaceToken(&actual) == kOk && actual == interfaceName ? kOk : kBadType;
  });
}

status_t ParcelReader::readNullBinder() {
  return allOrNothing([&]() -> status_t {
    int32_t kind;
    int32_t handle;
    if (readInt32(&kind) != kOk || readInt32(&handle) != kOk) return kNotEnoughData;
    return kind == kNullBinderKind && handle == 0 ? kOk : kBadValue;
  });
}

status_t ParcelReader::readStrongBinder(sp<IBinder>* binder) {
  return allOrNothing([&]() -> status_t {
    // The object list records each entry by its start offset, so a kind and handle written as
    // plain words, with no recorded object there, are refused with kBadValue.
    const size_t at = position_;
    int32_t kind;
    int32_t handle;
    if (readInt32(&kind) != kOk || readInt32(&handle) != kOk) return kNotEnoughData;
    if (kind == kNullBinderKind && handle == 0) {
      binder->clear();
      return kOk;
    }
    for (const ParcelObject& object : parcel_->objects()) {
      if (object.offset == at) {
        *binder = object.binder;
        return kOk;
      }
    }
    return kBadValue;
  });
}

}  // namespace ovix
