/*
 * Wraps the Unix sequenced-packet socket calls the transport needs: connecting, listening and
 * making connected pairs, all close-on-exec. On failure each returns an invalid UniqueFd and, when
 * asked, reports the cause as a status. statusFromErrno turns errno values into status codes. Each
 * socket is made only after reserveStandardDescriptors, so it cannot take descriptor 0, 1 or 2.
 */
#include "socket.h"

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace ovix {
namespace {

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the memset has already put in place; an
  // empty path is rejected too.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

void setStatus(status_t* out, status_t value) {
  if (out) *out = value;
}

}  // namespace

status_t statusFromErrno(int error) {
  switch (error) {
    case 0:
      return kOk;
    // A non-blocking call that finds no room, such as a connect to a full backlog, reports
    // kWouldBlock.
    case EAGAIN:
      return kWouldBlock;
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case ENOENT:
      return kDeadObject;
    case EMSGSIZE:
      return kTooLarge;
    case ENOMEM:
    case ENOBUFS:
      return kNoMemory;
    case EMFILE:
    case ENFILE:
      return kNoResources;
    case EACCES:
    case EPERM:
      return kPermissionDenied;
    default:
      return kUnknownError;
  }
}

void reserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // A descriptor is reopened only when fcntl fails with EBADF; an open descriptor or any other
    // error leaves it alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since the ones below it are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    // When open does not return fd itself, the descriptor it made is not needed and is closed
    // again.
    if (null >= 0 && null != fd) ::close(null);
  }
}

UniqueFd connectSeqpacket(const std::string& path, status_t* status, bool nonBlocking) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    setStatus(status, kBadValue);
    return UniqueFd();
  }
  reserveStandardDescriptors();
  UniqueFd fd(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) {
    setStatus(status, statusFromErrno(errno));
    return fd;
  }
  int result = retryOnEintr([&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  if (result != 0) {
    // Nothing listening (no file, or a stale one) is "no manager here", not a peer that went away.
    setStatus(status,
              errno == ENOENT || errno == ECONNREFUSED ? kNameNotFound : statusFromErrno(errno));
    return UniqueFd();
  }
  setStatus(status, kOk);
  return fd;
}

UniqueFd listenSeqpacket(const std::string& path, status_t* status) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) {
    setStatus(status, kBadValue);
    return UniqueFd();
  }
  reserveStandardDescriptors();
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // A path that already exists makes bind fail with EADDRINUSE, which maps to kUnknownError.
  if (!fd.valid() ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    setStatus(status, statusFromErrno(errno));
    return UniqueFd();
  }
  setStatus(status, kOk);
  return fd;
}

status_t makeSocketPair(UniqueFd* first, UniqueFd* second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return statusFromErrno(errno);
  }
  // The outputs are replaced only after socketpair succeeds; on failure they keep what they held.
  first->reset(fds[0]);
  second->reset(fds[1]);
  return kOk;
}

}  // namespace ovix
