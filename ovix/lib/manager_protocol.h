// The service manager's transactions, shared by the client library and the daemon.
// docs/protocol.md describes each request and reply.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ovix::manager {

enum Code : uint32_t {
  kRegisterService = 1,  // String16 name -> status; host connections only
  kLookupService = 2,    // String16 name -> status, a connection to the service when found
  kListServices = 3,     // optional String16 "after" -> int32 count, count names, int32 more
};

// The manager fills a list reply up to this many bytes, so that every reply stays inline.
inline constexpr size_t kListPageBytes = 60 * 1024;

}  // namespace ovix::manager
