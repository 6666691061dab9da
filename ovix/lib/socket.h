// The operating-system seam of the transport: Unix sequenced-packet sockets.
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include <sys/types.h>

#include <ovix/status.h>

#include "unique_fd.h"

namespace ovix {

// Runs a system call again while it fails with EINTR. Every blocking call of the platform goes
// through here, and nothing else retries.
template <typename Call>
auto retryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The status for a failed socket call's errno.
status_t statusFromErrno(int error);

// Connects to the listening socket at `path`. Invalid when nothing answers; `status` says why:
// kNameNotFound when nothing listens there (no file, or a stale one), kBadValue for a path that
// cannot name a socket (empty or too long), kPermissionDenied, kWouldBlock (non-blocking only)
// when the listener's backlog is full, or the errno's status. errno keeps the cause on failure.
UniqueFd connectSeqpacket(const std::string& path, status_t* status = nullptr,
                          bool nonBlocking = false);

// Binds and listens at `path` (which must not exist), non-blocking. With `mode`, the socket file
// gets exactly that mode whatever the umask (which is set aside during the bind, so do this before
// other threads make files). errno keeps the cause on failure.
UniqueFd listenSeqpacket(const std::string& path, status_t* status = nullptr,
                         std::optional<mode_t> mode = std::nullopt);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were closed), so that no
// socket of the platform ever lands on a standard stream: a program started with its output
// closed must not write its text into a connection. Called before the library opens anything.
void reserveStandardDescriptors();

// A connected pair of sockets, both close-on-exec.
status_t makeSocketPair(UniqueFd* first, UniqueFd* second);

}  // namespace ovix
