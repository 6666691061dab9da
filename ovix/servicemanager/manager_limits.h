// The manager's documented limits and its registration policy (docs/reliability.md).
#pragma once

#include <cstddef>
#include <set>

#include <sys/types.h>

namespace ovix::servicemanager {

// Each limit is enforced with a status to the peer and a line on standard error; the fields are
// named as --limit names them. A limit of 0 is worked out from the descriptor budget when the
// server starts (see Server).
struct Limits {
  size_t names = 65536;                         // names registered in all
  size_t namesPerConnection = 16384;            // names one connection may hold
  size_t namesPerUser = 4096;                   // names one user may hold (root: no limit)
  size_t connections = 0;                       // connections at once
  size_t connectionsPerUser = 0;                // connections of one user at once
  size_t queuedBytes = 256 * 1024;              // one answer, not yet taken, may be this large
  size_t queuedBytesPerUser = 4 * 1024 * 1024;  // answers not yet taken by one user's peers
  size_t queuedConnections = 64;                // connections waiting for one busy host
};

// Connections the kernel may queue on the listener before a connect waits for room: a few turns'
// worth of accepting (server_accepting.cpp takes 16 a turn).
inline constexpr int kBacklog = 64;

// Who may register names: root, the manager's own user, and these users. Looking names up and
// listing them is open to every user who can reach the socket.
struct Policy {
  std::set<uid_t> allowedUids;
};

}  // namespace ovix::servicemanager
