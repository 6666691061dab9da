// A connection to the service manager: made, checked for trust, and greeted.
#pragma once

#include <string>

#include <ovix/status.h>

#include "wire/frame.h"
#include "wire/socket.h"
#include "wire/unique_fd.h"

namespace ovix::wire {

// How long a new connection waits for the manager's greeting.
inline constexpr int kGreetingTimeoutMs = 10000;

// Waits for the greeting a service manager sends every new connection, and returns its status:
// kOk when the connection is served, else the manager's refusal (kLimitExceeded, kNoResources);
// kDeadObject when it hung up. A peer that does not greet within `timeoutMs` is no service manager
// of this protocol (one of version 1 never speaks first): kProtocolError, never a hang. A manager
// that speaks no version this program speaks: kVersionMismatch, with its versions in `theirs`.
status_t awaitGreeting(int fd, int timeoutMs = kGreetingTimeoutMs, Versions* theirs = nullptr);

// Why the peer on `fd`, which answers at `path`, must not be trusted as the service manager;
// empty when it may be (socket_trust.h says whom we trust). Anyone else could only be there by
// taking over a path while the real manager was away, and would then tell hosts who calls them
// and hand out connections of its choosing.
std::string distrustOfPeer(int fd, const std::string& path);

// What to do where no manager listens at `path`, fitting the path: the system's manager's units,
// the user's own, or a manager started by hand there.
std::string howToStartManager(const std::string& path);

// Connects to the service manager at `path`, checks that it may be trusted (kPermissionDenied when
// not), and waits for its greeting (awaitGreeting), all of it within `timeoutMs` (kTimedOut past
// it). Invalid unless the manager will serve the connection; then `error` says why: what
// connectSeqpacket says (with howToStartManager when nothing listens there), or the manager's refusal (kLimitExceeded, kNoResources), kDeadObject when
// it hung up, kProtocolError when something else answers, kVersionMismatch (`error` saying
// versionMismatch()) when it speaks no version of ours.
// `version`, when given, is set to the version the connection speaks: the highest both speak.
UniqueFd connectToManager(const std::string& path, PosixError* error,
                          int timeoutMs = kGreetingTimeoutMs, uint8_t* version = nullptr);

}  // namespace ovix::wire
