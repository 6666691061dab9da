// The encodings of an interface's types in a parcel, for the code the interface generator writes
// (and for hand-written code that wants the same): ovixWrite and ovixRead for every type a
// definition file has. A record's own pair is generated beside its struct, in its namespace, and
// found from here by argument-dependent lookup, so call them unqualified after
//
//   using ovix::codec::ovixRead;
//   using ovix::codec::ovixWrite;
//
// An object is written and read by ovixWriteObject and ovixReadObject, through the proxy class the
// generator writes for its interface (anything with a binder() and a constructor from an
// sp<IBinder>): whether it may be absent is the definition's to say, not the C++ type's.
//
// docs/protocol.md gives the bytes. Every read is checked: a count beyond what the parcel holds,
// a bool other than 0 or 1 or an absent value where none may be is kBadValue.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include <ovix/binder.h>
#include <ovix/parcel.h>
#include <ovix/string16.h>

namespace ovix::codec {

inline status_t ovixWrite(Parcel* out, bool value) {
  return out->writeBool(value);
}
inline status_t ovixWrite(Parcel* out, int32_t value) {
  return out->writeInt32(value);
}
inline status_t ovixWrite(Parcel* out, uint32_t value) {
  return out->writeUint32(value);
}
inline status_t ovixWrite(Parcel* out, int64_t value) {
  return out->writeInt64(value);
}
inline status_t ovixWrite(Parcel* out, uint64_t value) {
  return out->writeUint64(value);
}
inline status_t ovixWrite(Parcel* out, double value) {
  return out->writeDouble(value);
}
inline status_t ovixWrite(Parcel* out, const String16& value) {
  return out->writeString16(value);
}
inline status_t ovixWrite(Parcel* out, const std::vector<uint8_t>& value) {
  return out->writeByteArray(value);
}

inline status_t ovixRead(ParcelReader& in, bool* value) {
  return in.readBool(value);
}
inline status_t ovixRead(ParcelReader& in, int32_t* value) {
  return in.readInt32(value);
}
inline status_t ovixRead(ParcelReader& in, uint32_t* value) {
  return in.readUint32(value);
}
inline status_t ovixRead(ParcelReader& in, int64_t* value) {
  return in.readInt64(value);
}
inline status_t ovixRead(ParcelReader& in, uint64_t* value) {
  return in.readUint64(value);
}
inline status_t ovixRead(ParcelReader& in, double* value) {
  return in.readDouble(value);
}
inline status_t ovixRead(ParcelReader& in, String16* value) {
  return in.readString16(value);
}
inline status_t ovixRead(ParcelReader& in, std::vector<uint8_t>* value) {
  return in.readByteArray(value);
}

template <typename T>
status_t ovixWrite(Parcel* out, const std::vector<T>& items);
template <typename T>
status_t ovixRead(ParcelReader& in, std::vector<T>* items);
template <typename T>
status_t ovixWrite(Parcel* out, const std::optional<T>& value);
template <typename T>
status_t ovixRead(ParcelReader& in, std::optional<T>* value);

// Whether T's encoding begins with a count, where -1 says absent (text, bytes, arrays); a record
// that may be absent has a word of its own before it instead: 1 present, -1 absent. (The
// generator's table of type kinds says the same, and its build checks that the two agree.)
template <typename T>
inline constexpr bool kCounted = false;
template <>
inline constexpr bool kCounted<String16> = true;
template <typename T>
inline constexpr bool kCounted<std::vector<T>> = true;

template <typename T>
status_t ovixWrite(Parcel* out, const std::vector<T>& items) {
  if (items.size() > static_cast<size_t>(INT32_MAX)) return kTooLarge;
  status_t status = out->writeInt32(static_cast<int32_t>(items.size()));
  for (size_t i = 0; status == kOk && i < items.size(); ++i) status = ovixWrite(out, items[i]);
  return status;
}

template <typename T>
status_t ovixRead(ParcelReader& in, std::vector<T>* items) {
  int32_t count;
  status_t status = in.readInt32(&count);
  if (status != kOk) return status;
  // Every item takes at least four bytes (a record has a field): a count past what the bytes left
  // can hold is a lie, and the items are added as they are read, so that memory follows what was
  // really sent.
  if (count < 0 || static_cast<size_t>(count) > in.available() / 4) return kBadValue;
  items->clear();
  for (int32_t i = 0; i < count; ++i) {
    T item{};
    if ((status = ovixRead(in, &item)) != kOk) return status;
    items->push_back(std::move(item));
  }
  return kOk;
}

template <typename T>
status_t ovixWrite(Parcel* out, const std::optional<T>& value) {
  if (!value) return out->writeInt32(-1);
  if constexpr (!kCounted<T>) {
    if (status_t status = out->writeInt32(1); status != kOk) return status;
  }
  return ovixWrite(out, *value);
}

template <typename T>
status_t ovixRead(ParcelReader& in, std::optional<T>* value) {
  const size_t start = in.position();
  int32_t marker;
  status_t status = in.readInt32(&marker);
  if (status != kOk) return status;
  if (marker == -1) {
    value->reset();
    return kOk;
  }
  if constexpr (kCounted<T>) {
    in.setPosition(start);  // the word was the value's own count
  } else if (marker != 1) {
    return kBadValue;
  }
  T present{};
  if ((status = ovixRead(in, &present)) != kOk) return status;
  *value = std::move(present);
  return kOk;
}

// An object: a binder reference, null for an absent one. A null object where `mayBeAbsent` is
// false is kBadValue, written or read, and nothing is written or read then.
template <typename Proxy>
status_t ovixWriteObject(Parcel* out, const Proxy& object, bool mayBeAbsent) {
  if (object.binder() == nullptr && !mayBeAbsent) return kBadValue;
  return out->writeStrongBinder(object.binder());
}

template <typename Proxy>
status_t ovixReadObject(ParcelReader& in, Proxy* object, bool mayBeAbsent) {
  const size_t start = in.position();
  sp<IBinder> binder;
  if (status_t status = in.readStrongBinder(&binder); status != kOk) return status;
  if (binder == nullptr && !mayBeAbsent) {
    in.setPosition(start);
    return kBadValue;
  }
  *object = Proxy(std::move(binder));
  return kOk;
}

}  // namespace ovix::codec
