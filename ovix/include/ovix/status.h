// Status codes returned by every fallible operation of the platform.
//
// A status is an int32 on the wire and in every signature: 0 is success, every failure is a
// negative value. The values are negated errno numbers, so they stay stable on the wire and
// readable in a debugger. In the program a status is a small class that converts to and from
// int32 implicitly, for one reason: it is [[nodiscard]], so a call whose status is dropped is
// reported by the compiler (an error in builds that make warnings errors) wherever it happens,
// in a private helper as much as in the public API, in a service's own code as much as in ours.
// A status that cannot matter at one place is dropped there with discard(status, "why").
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <ovix/export.h>

namespace ovix {

class [[nodiscard]] Status {
 public:
  constexpr Status() = default;  // kOk
  constexpr Status(int32_t value) : value_(value) {}
  constexpr operator int32_t() const { return value_; }

 private:
  int32_t value_ = 0;
};

// The name every signature uses.
using status_t = Status;

inline constexpr status_t kOk = 0;
inline constexpr status_t kUnknownError = -EIO;
inline constexpr status_t kNoMemory = -ENOMEM;
inline constexpr status_t kBadValue = -EINVAL;      // an argument or an encoded value is malformed
inline constexpr status_t kBadType = -EPROTOTYPE;   // the request carries the wrong interface token
inline constexpr status_t kNameNotFound = -ENOENT;  // nothing under that name or at that path
inline constexpr status_t kPermissionDenied = -EPERM;
inline constexpr status_t kAlreadyExists = -EEXIST;  // the name is held by another host
inline constexpr status_t kDeadObject = -EPIPE;      // the peer has gone away
inline constexpr status_t kUnknownTransaction = -EBADMSG;
inline constexpr status_t kTooLarge = -EMSGSIZE;      // a payload over the transport's limit
inline constexpr status_t kNotEnoughData = -ENODATA;  // a read ran past the end of a parcel
inline constexpr status_t kProtocolError = -EPROTO;   // a frame that breaks the wire format
inline constexpr status_t kLimitExceeded = -EDQUOT;   // a documented limit of the service manager
inline constexpr status_t kNoResources = -EMFILE;     // the process is out of descriptors
inline constexpr status_t kInvalidOperation = -ENOSYS;
inline constexpr status_t kTimedOut = -ETIMEDOUT;  // a time limit the caller set has passed
// The peers share no protocol version (the greeting says which each speaks).
inline constexpr status_t kVersionMismatch = -EPROTONOSUPPORT;
// An object held from one peer was to be sent to another: objects travel only back and forth on
// the connection they came over.
inline constexpr status_t kNotPassable = -EXDEV;
// The service kept the call to answer it later, and let it go without an answer.
inline constexpr status_t kCallDropped = -ENOMSG;

// A short constant name for a status ("OK", "DEAD_OBJECT", ...), or "UNKNOWN_STATUS".
OVIX_EXPORT const char* statusName(status_t status);
// Whether `status` is one of the statuses above, every one of which docs/protocol.md lists.
OVIX_EXPORT bool isKnownStatus(status_t status);

// Drops a status on purpose. `why` is for the reader: a string literal that says why the status
// cannot matter here.
template <size_t N>
requires(N > 1) constexpr void discard(status_t, const char (&why)[N]) {
  static_cast<void>(why);
}

}  // namespace ovix
