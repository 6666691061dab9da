#include "descriptors.h"

#include <atomic>
#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "descriptor_reaper.h"
#include "socket.h"

// Linux 6.16; the C library's headers may be older than the kernel.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace ovix {
namespace {

#ifdef OVIX_PRETEND_NO_PASSRIGHTS
std::atomic<bool> gPeersMayPass{true};
#else
std::atomic<bool> gPeersMayPass{false};
#endif

// What disposing of one descriptor a peer sent may take out of the sockets found in it, however
// deeply they nest, before it gives what is left to a closer thread.
constexpr size_t kMostTakenAtOnce = 16384;
constexpr size_t kMostDescriptorsPerMessage = 253;  // the kernel's SCM_MAX_FD

// File systems whose files close at once: memory, kernel objects, local disks. Anything else (a
// FUSE mount, a network file system) may make a close wait on someone else.
bool closesAtOnce(int fd) {
  struct statfs info;
  if (::fstatfs(fd, &info) != 0) return true;  // nothing to close that could wait
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994:  // tmpfs (memfd, shared memory)
    case 0x858458F6:  // ramfs
    case 0x09041934:  // anonymous inodes (eventfd, epoll, timerfd, signalfd, ...)
    case 0x50495045:  // pipes
    case 0x534F434B:  // sockets
    case 0x9FA0:      // proc
    case 0x62656572:  // sysfs
    case 0x6E736673:  // namespaces
    case 0x63677270:  // cgroup2
    case 0x27E0EB:    // cgroup
    case 0xCAFE4A11:  // bpf
    case 0x50494446:  // pidfs
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x794C7630:  // overlayfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

enum class Kind {
  kClose,   // closes at once (made to, if need be)
  kEmpty,   // a Unix socket: closes at once once nothing is queued in it
  kCloser,  // may block when closed: a closer thread's
};

// What `fd` is, for closing it; makes a TCP socket reset rather than linger on the way.
Kind kindOf(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return Kind::kClose;
  if (S_ISSOCK(info.st_mode)) {
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) domain = -1;
    if (domain == AF_INET || domain == AF_INET6) {
      const linger now{1, 0};  // reset rather than wait for unsent data to be taken
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      return Kind::kClose;
    }
    if (domain == AF_UNIX) return Kind::kEmpty;
    return domain == AF_NETLINK || domain == AF_PACKET ? Kind::kClose : Kind::kCloser;
  }
  // A device's release is its driver's (a serial line drains for 30 s); the memory devices
  // (/dev/null, /dev/zero, /dev/urandom, ...) never wait.
  if (S_ISCHR(info.st_mode)) return major(info.st_rdev) == 1 ? Kind::kClose : Kind::kCloser;
  if (S_ISBLK(info.st_mode)) return Kind::kCloser;
  return S_ISFIFO(info.st_mode) || closesAtOnce(fd) ? Kind::kClose : Kind::kCloser;
}

// Disposes of what a peer sent, and of everything found queued in it, by kind. It works through a
// list, so that no nesting runs the stack out, and within a budget.
class Disposal {
 public:
  explicit Disposal(uid_t sender) : sender_(sender) {}

  void add(int fd) { pending_.push_back(fd); }

  void run() {
    while (!pending_.empty()) {
      const int next = pending_.back();
      pending_.pop_back();
      switch (kindOf(next)) {
        case Kind::kClose:
          ::close(next);
          break;
        case Kind::kEmpty:
          if (empty(next)) {
            ::close(next);
          } else {
            closeSoon(UniqueFd(next), sender_);
          }
          break;
        case Kind::kCloser:
          closeSoon(UniqueFd(next), sender_);
          break;
      }
    }
  }

  // Empties a Unix socket of what is queued in it, after shutting it for reading so that nothing
  // more comes; every descriptor found joins the list. A listening socket's waiting connections
  // are taken the same way. True when it is empty now and closing it cannot block.
  bool empty(int fd) {
    ::shutdown(fd, SHUT_RD);
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
      while (taken_ < kMostTakenAtOnce) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) return errno == EAGAIN || errno == EINVAL;
        pending_.push_back(connection);
        ++taken_;
      }
      return false;
    }
    // A stream ends with a read of nothing (and, with credentials passed, brings them even
    // then), and its out-of-band byte, which may carry descriptors too, must come in line, or
    // the read drops it, descriptors and all, here. Messages may be empty: with credentials
    // passed, every message read brings control data, and only the end of the queue brings none.
    int type = 0;
    length = sizeof type;
    const bool stream =
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, stream ? SO_OOBINLINE : SO_PASSCRED, &on, sizeof on);
    while (taken_ < kMostTakenAtOnce) {
      char bytes[4096];
      iovec iov{bytes, sizeof bytes};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) +
                                    CMSG_SPACE(sizeof(int) * kMostDescriptorsPerMessage)];
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (n < 0) return errno == EAGAIN || errno == ENOTCONN || errno == EINVAL;
      if (n == 0 && (stream || message.msg_controllen == 0)) return true;
      ++taken_;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int inner;
          std::memcpy(&inner, CMSG_DATA(c) + i * sizeof(int), sizeof inner);
          pending_.push_back(inner);
          ++taken_;
        }
      }
    }
    return false;
  }

 private:
  const uid_t sender_;
  std::vector<int> pending_;  // descriptors still to dispose of, each ours alone
  size_t taken_ = 0;
};

}  // namespace

bool refuseDescriptors(int fd) {
  if (gPeersMayPass) return false;  // a test's word, or a kernel known to lack the option
  const int no = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &no, sizeof no) == 0) return true;
  gPeersMayPass = true;
  return false;
}

bool peersMayPassDescriptors() {
  // Asked once of a socket of our own, so that the answer is known before the first peer comes.
  static const bool mayPass = [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const bool refused = refuseDescriptors(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    return !refused;
  }();
  return mayPass || gPeersMayPass;
}

size_t descriptorReserve(size_t least) {
  constexpr size_t kRoomForOneMessage = kMostDescriptorsPerMessage + 32;
  return peersMayPassDescriptors() && least < kRoomForOneMessage ? kRoomForOneMessage : least;
}

void pretendKernelLacksPassRights() {
  gPeersMayPass = true;
}

void disposeOfPeerDescriptor(UniqueFd fd, uid_t sender) {
  if (!fd.valid()) return;
  Disposal disposal(sender);
  disposal.add(fd.release());
  disposal.run();
}

void OwnedSocket::reset() {
  if (!fd_.valid()) return;
  if (peersMayPassDescriptors()) {
    // What waits in the queue would be dropped by the close, here: it is taken out first.
    Disposal disposal(kUnknownSender);
    const int raw = fd_.release();
    if (disposal.empty(raw)) {
      ::close(raw);
    } else {
      closeSoon(UniqueFd(raw), kUnknownSender);
    }
    disposal.run();  // what was queued in it
    return;
  }
  fd_.reset();
}

}  // namespace ovix
