// The library's seam to the operating system: Unix sequenced-packet sockets, and how a failed
// system call becomes a status and a message.
#pragma once

#include <cerrno>
#include <optional>
#include <string>

#include <sys/types.h>
#include <sys/uio.h>

#include <ovix/status.h>

#include "wire/unique_fd.h"

namespace ovix {

// Statuses of the transport that never travel and never leave the library.
inline constexpr status_t kWouldBlock = -EAGAIN;  // a non-blocking call found the socket full or empty
inline constexpr status_t kPending = -EINPROGRESS;  // a piece of a frame was read; more must come

// Runs a system call again while it fails with EINTR. Every call of the library that can be
// interrupted goes through here; the programs' own waits (ovix/common, ovix/tools) loop themselves.
template <typename Call>
auto retryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// The status for the errno of a failed call on a connection or a descriptor: kDeadObject when the
// peer went away (disconnected), kPermissionDenied (denied), kNoResources and kNoMemory (out of
// descriptors or memory), kWouldBlock, kTooLarge, else kUnknownError. Two more failures stay apart
// from these: absent (kNameNotFound: nothing listens at a path), which connectSeqpacket says, and
// refused, which a manager says in its greeting (connectToManager in frame.h).
status_t statusFromErrno(int error);

// A failed system call, for the caller's status and for the message a person reads: the errno, the
// status it means, and the context (a path, a peer) with the system's own words for the errno,
// as in "/run/ovix/servicemanager: Connection refused".
struct PosixError {
  int number = 0;
  status_t status = kOk;
  std::string message;
};
PosixError posixError(const std::string& context, int number);

// Connects to the listening socket at `path`. Invalid when nothing answers; `error` says why:
// kNameNotFound when nothing listens there (no file, or a stale one), kBadValue for a path that
// cannot name a socket (empty or too long), kPermissionDenied, kWouldBlock (non-blocking only)
// when the listener's backlog is full, kTimedOut when it stays full for `timeoutMs` (above 0; a
// blocking connect otherwise waits as long as it takes), or the errno's status.
UniqueFd connectSeqpacket(const std::string& path, PosixError* error = nullptr,
                          bool nonBlocking = false, int timeoutMs = 0);

// Binds and listens at `path` (which must not exist), non-blocking. With `mode`, the socket file
// gets exactly that mode whatever the umask (which is set aside during the bind, so do this before
// other threads make files).
UniqueFd listenSeqpacket(const std::string& path, PosixError* error = nullptr,
                         std::optional<mode_t> mode = std::nullopt);

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were closed), so that no
// socket of the platform ever lands on a standard stream: a program started with its output
// closed must not write its text into a connection. Called before the library opens anything.
void reserveStandardDescriptors();

// The folder that holds `path`: "." for a bare name, "/" for one at the root.
std::string folderOf(const std::string& path);

// Raises the soft limit on open descriptors to the hard one (a default soft limit of 1,024 would
// let one crowd take them all) and returns the budget in force; calling it again only reads it.
size_t raiseDescriptorLimit();

// Sends one message made of `bytes` with the descriptors `fds` attached (none when `count` is 0):
// the one place that builds SCM_RIGHTS control data. What sendmsg returns; EINTR is retried.
ssize_t sendWithDescriptors(int fd, const iovec* bytes, size_t pieces, const int* fds,
                            size_t count, int flags);

// A connected pair of sockets, both close-on-exec.
status_t makeSocketPair(UniqueFd* first, UniqueFd* second);

}  // namespace ovix
