/*
 * Maps status codes to their names by a linear search of one fixed table. Both statusName and
 * isKnownStatus go through the same lookup, so a code absent from the table is unknown to both and
 * is named UNKNOWN_STATUS.
 */
#include <ovix/status.h>

namespace ovix {
namespace {

struct Named {
  status_t status;
  const char* name;
};

// Every status that travels, as docs/protocol.md lists them.
constexpr Named kStatuses[] = {
    {kOk, "OK"},
    {kUnknownError, "UNKNOWN_ERROR"},
    {kNoMemory, "NO_MEMORY"},
    {kBadValue, "BAD_VALUE"},
    {kBadType, "BAD_TYPE"},
    {kNameNotFound, "NAME_NOT_FOUND"},
    {kPermissionDenied, "PERMISSION_DENIED"},
    {kAlreadyExists, "ALREADY_EXISTS"},
    {kDeadObject, "DEAD_OBJECT"},
    {kUnknownTransaction, "UNKNOWN_TRANSACTION"},
    {kTooLarge, "TOO_LARGE"},
    {kNotEnoughData, "NOT_ENOUGH_DATA"},
    {kProtocolError, "PROTOCOL_ERROR"},
    {kLimitExceeded, "LIMIT_EXCEEDED"},
    {kNoResources, "NO_RESOURCES"},
    {kInvalidOperation, "INVALID_OPERATION"},
    {kTimedOut, "TIMED_OUT"},
    {kVersionMismatch, "VERSION_MISMATCH"},
    {kNotPassable, "NOT_PASSABLE"},
    {kCallDropped, "CALL_DROPPED"},
};

// Returns the first entry whose code matches, so a code listed twice would get its earlier name;
// returns null when none matches.
const Named* find(status_t status) {
  for (const Named& named : kStatuses) {
    if (named.status == status) return &named;
  }
  return nullptr;
}

}  // namespace

const char* statusName(status_t status) {
  const Named* named = find(status);
  // Any unlisted code, INT32_MIN for example, still gives a printable name rather than null.
  return named ? named->name : "UNKNOWN_STATUS";
}

bool isKnownStatus(status_t status) {
  return find(status) != nullptr;
}

}  // namespace ovix
