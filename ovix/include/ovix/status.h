// Status codes returned by every fallible operation of the platform.
//
// A status is a plain int32: 0 is success, every failure is a negative value. The values are
// negated errno numbers, so they stay stable on the wire and readable in a debugger.
#pragma once

#include <cerrno>
#include <cstdint>

namespace ovix {

using status_t = int32_t;

enum : status_t {
  kOk = 0,
  kUnknownError = -EIO,
  kNoMemory = -ENOMEM,
  kBadValue = -EINVAL,      // an argument or an encoded value is malformed
  kBadType = -EPROTOTYPE,   // the request carries the wrong interface token
  kNameNotFound = -ENOENT,  // no service is registered under the name
  kPermissionDenied = -EPERM,
  kAlreadyExists = -EEXIST,  // the name is held by another host
  kDeadObject = -EPIPE,      // the peer has gone away
  kUnknownTransaction = -EBADMSG,
  kTooLarge = -EMSGSIZE,      // a payload over the transport's limit
  kNotEnoughData = -ENODATA,  // a read ran past the end of a parcel
  kProtocolError = -EPROTO,   // a frame that breaks the wire format
  kWouldBlock = -EAGAIN,      // the peer's socket is full (non-blocking sends only)
  kLimitExceeded = -EDQUOT,   // a documented limit of the service manager
  kNoResources = -EMFILE,     // the process is out of descriptors
  kInvalidOperation = -ENOSYS,
};

// A short constant name for a status ("OK", "DEAD_OBJECT", ...), or "UNKNOWN_STATUS".
const char* statusName(status_t status);

}  // namespace ovix
