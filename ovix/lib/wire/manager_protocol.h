// The service manager's transactions, shared by the client library, the host and the daemon.
// docs/protocol.md describes each request and reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/types.h>

#include <ovix/credentials.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

namespace ovix::manager {

enum Code : uint32_t {
  kRegisterService = 1,  // String16 name, uint32 handle -> status; hosts only
  kLookupService = 2,    // String16 name -> uint64 host, uint32 handle; a connection when new
  kListServices = 3,     // optional String16 "after" -> int32 count, count names, int32 more
  kConnectHost = 4,      // uint64 host -> a connection to that host
  kOwnerOf = 5,          // String16 name -> uint64 host, the host's credentials
  kWatch = 6,            // -> status; then event frames, and no more requests
  kListOwners = 7,       // optional String16 "after", uint64 host (0: all) -> int32 count,
                         // count (String16 name, uint64 host, credentials), int32 more
};

// What an event frame's code says happened to a name. A registration or removal carries the
// String16 name, the uint64 host, the host's credentials and the uint64 time it happened (UTC,
// milliseconds since 1970).
enum Event : uint32_t {
  kRegistered = 1,
  kRemoved = 2,  // its host went away, or let it go to another connection of its user
  kLost = 3,     // events were dropped: the watcher did not keep up; no more come (no payload)
};

// The manager fills a list reply up to this many bytes, so that every reply stays inline.
inline constexpr size_t kListPageBytes = 60 * 1024;
// What a name's owner adds to it in a list of owners: the host's id and credentials.
inline constexpr size_t kOwnerBytes = 8 + 12;

// A host's id: unique among the hosts of one manager for as long as it runs, never reused.
using HostId = uint64_t;

// A 64-bit value travels as the parcel's uint64: two int32 words, the low one first.
inline status_t writeUint64(Parcel& parcel, uint64_t value) {
  return parcel.writeUint64(value);
}

inline status_t readUint64(ParcelReader& in, uint64_t* value) {
  return in.readUint64(value);
}

inline status_t writeCredentials(Parcel& parcel, const Credentials& who) {
  status_t status = parcel.writeUint32(who.uid);
  if (status == kOk) status = parcel.writeUint32(who.gid);
  if (status == kOk) status = parcel.writeInt32(who.pid);
  return status;
}

inline status_t readCredentials(ParcelReader& in, Credentials* who) {
  int32_t uid, gid, pid;
  status_t status = in.readInt32(&uid);
  if (status == kOk) status = in.readInt32(&gid);
  if (status == kOk) status = in.readInt32(&pid);
  if (status != kOk) return status;
  *who = {static_cast<uid_t>(uid), static_cast<gid_t>(gid), static_cast<pid_t>(pid)};
  return kOk;
}

// A name's owner, as owner, list-owners and event frames carry it: the host's id, then its
// credentials.
inline status_t writeOwner(Parcel& parcel, HostId host, const Credentials& who) {
  const status_t status = writeUint64(parcel, host);
  return status == kOk ? writeCredentials(parcel, who) : status;
}

inline status_t readOwner(ParcelReader& in, HostId* host, Credentials* who) {
  const status_t status = readUint64(in, host);
  return status == kOk ? readCredentials(in, who) : status;
}

}  // namespace ovix::manager
