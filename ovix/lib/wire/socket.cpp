#include "wire/socket.h"

#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace ovix {
namespace {

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Fills `out`, when there is one, and returns an invalid descriptor: a failed call's end.
UniqueFd fail(PosixError* out, PosixError error) {
  if (out) *out = std::move(error);
  return UniqueFd();
}

// A path that cannot name a socket: what the kernel would say of it.
PosixError badPath(const std::string& path) {
  PosixError error = posixError(path, path.empty() ? ENOENT : ENAMETOOLONG);
  error.status = kBadValue;
  return error;
}

}  // namespace

status_t statusFromErrno(int error) {
  switch (error) {
    case 0:
      return kOk;
    case EAGAIN:
      return kWouldBlock;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ECONNREFUSED:  // a send that meets a peer as it closes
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

PosixError posixError(const std::string& context, int number) {
  return {number, statusFromErrno(number), context + ": " + std::strerror(number)};
}

void reserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself, since the ones below it are open by now.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) ::close(null);
  }
}

UniqueFd connectSeqpacket(const std::string& path, PosixError* error, bool nonBlocking,
                          int timeoutMs) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) return fail(error, badPath(path));
  reserveStandardDescriptors();
  UniqueFd fd(
      ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return fail(error, posixError(path, errno));
  // A listener whose backlog is full (stopped, or swamped) keeps a blocking connect waiting; the
  // send timeout bounds that wait, and is cleared once connected.
  const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const bool bounded = !nonBlocking && timeoutMs > 0 &&
                       ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
  const int result = retryOnEintr([&] {
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  });
  if (bounded && result != 0 && errno == EAGAIN) {
    return fail(error, {EAGAIN, kTimedOut, path + ": timed out waiting for the listener to take "
                                                  "the connection"});
  }
  if (bounded) {
    const timeval none{0, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  if (result != 0) {
    PosixError failure = posixError(path, errno);
    // Nothing listens there: no socket file, or one that nobody accepts on (a stale one). Either
    // way there is no manager at the path, which is not the same as one that went away.
    if (failure.number == ENOENT || failure.number == ECONNREFUSED) failure.status = kNameNotFound;
    return fail(error, std::move(failure));
  }
  if (error) *error = PosixError();
  return fd;
}

UniqueFd listenSeqpacket(const std::string& path, PosixError* error, std::optional<mode_t> mode) {
  sockaddr_un address;
  if (!fillAddress(path, &address)) return fail(error, badPath(path));
  reserveStandardDescriptors();
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(error, posixError(path, errno));
  int bound;
  if (mode) {
    // The file that bind makes takes the socket's own mode, less the umask. Setting both here
    // gives the mode without looking the path up a second time, so a file swapped in at the path
    // after bind is never touched.
    if (::fchmod(fd.get(), *mode) != 0) return fail(error, posixError(path, errno));
    const mode_t previous = ::umask(0);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int number = errno;
    ::umask(previous);
    errno = number;
  } else {
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || ::listen(fd.get(), SOMAXCONN) != 0) return fail(error, posixError(path, errno));
  if (error) *error = PosixError();
  return fd;
}

ssize_t sendWithDescriptors(int fd, const iovec* bytes, size_t pieces, const int* fds,
                            size_t count, int flags) {
  constexpr size_t kMostDescriptors = 253;  // the kernel's SCM_MAX_FD
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptors)];
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(bytes);
  message.msg_iovlen = pieces;
  if (count > 0) {
    if (count > kMostDescriptors) {
      errno = EINVAL;
      return -1;
    }
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * count);
  }
  return retryOnEintr([&] { return ::sendmsg(fd, &message, flags); });
}

status_t makeSocketPair(UniqueFd* first, UniqueFd* second) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return statusFromErrno(errno);
  }
  first->reset(fds[0]);
  second->reset(fds[1]);
  return kOk;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  constexpr rlim_t kMost = 1 << 20;  // the kernel's own ceiling (fs.nr_open) by default
  return static_cast<size_t>(limit.rlim_cur < kMost ? limit.rlim_cur : kMost);
}

}  // namespace ovix
