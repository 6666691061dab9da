/*
 * Maps each known status code to a fixed upper-case name. The names are string literals, so
 * callers neither free nor own them.
 */
#include <ovix/status.h>

namespace ovix {

const char* statusName(status_t status) {
  switch (status) {
    case kOk:
      return "OK";
    case kUnknownError:
      return "UNKNOWN_ERROR";
    case kNoMemory:
      return "NO_MEMORY";
    case kBadValue:
      return "BAD_VALUE";
    case kBadType:
      return "BAD_TYPE";
    case kNameNotFound:
      return "NAME_NOT_FOUND";
    case kPermissionDenied:
      return "PERMISSION_DENIED";
    case kAlreadyExists:
      return "ALREADY_EXISTS";
    case kDeadObject:
      return "DEAD_OBJECT";
    case kUnknownTransaction:
      return "UNKNOWN_TRANSACTION";
    case kTooLarge:
      return "TOO_LARGE";
    case kNotEnoughData:
      return "NOT_ENOUGH_DATA";
    case kProtocolError:
      return "PROTOCOL_ERROR";
    case kLimitExceeded:
      return "LIMIT_EXCEEDED";
    case kNoResources:
      return "NO_RESOURCES";
    case kInvalidOperation:
      return "INVALID_OPERATION";
  }
  // Any value not among the cases above, any integer at all, falls through to this name instead of
  // yielding null.
  return "UNKNOWN_STATUS";
}

}  // namespace ovix
