// Who a peer is, as the kernel says: never what the peer claims.
#pragma once

#include <sys/types.h>

namespace ovix {

// The credentials the kernel reported for a connection to the service manager (SO_PEERCRED):
// the manager passes a client's on to each host it connects the client to.
struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = 0;
};

}  // namespace ovix
