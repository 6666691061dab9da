#include "wire/descriptors.h"

#include <atomic>

#include <sys/socket.h>
#include <unistd.h>

#include "wire/bounded_close.h"
#include "wire/descriptor_reaper.h"
#include "wire/socket.h"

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

constexpr size_t kMostDescriptorsPerMessage = 253;  // the kernel's SCM_MAX_FD

// Messages taken out of a socket about to close before it is left to a closer thread instead.
constexpr int kMostTakenBeforeClosing = 64;

// Whether nothing is queued in `fd` any more, once it is shut for reading: the messages that carry
// nothing are taken out, and the first that carries descriptors (or one past the bound) ends the
// search. A message is looked at before it is taken (MSG_PEEK), with room for credentials alone:
// descriptors attached to it are neither given us nor dropped by the look, and taking a message
// that carries none cannot drop any. With credentials passed, every message brings control data,
// even an empty one, and only the end of the queue brings none.
bool emptiedForGood(int fd) {
  ::shutdown(fd, SHUT_RD);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return false;
  for (int taken = 0; taken < kMostTakenBeforeClosing; ++taken) {
    char byte;
    iovec iov{&byte, sizeof byte};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n =
        retryOnEintr([&] { return ::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT); });
    if (n < 0) return errno == EAGAIN;
    if (message.msg_flags & MSG_CTRUNC) return false;        // descriptors: not for this thread
    if (n == 0 && message.msg_controllen == 0) return true;  // the end of the queue
    if (retryOnEintr([&] { return ::recv(fd, &byte, sizeof byte, MSG_DONTWAIT); }) < 0) {
      return false;
    }
  }
  return false;
}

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
  // On top: one message's descriptors, and the closes that may wait before nobody unprivileged is
  // read (one more message may come just below that).
  return peersMayPassDescriptors() ? least + kMostDescriptorsPerMessage + kClosesInAll : least;
}

void pretendKernelLacksPassRights() {
  gPeersMayPass = true;
}

void disposeOfPeerDescriptor(UniqueFd fd, uid_t sender) {
  closeSoon(std::move(fd), sender);
}

void OwnedSocket::reset() {
  if (!fd_.valid()) return;
  // Even where the kernel refuses peers' descriptors, one that came from the manager may have
  // been filled before it came.
  if (emptiedForGood(fd_.get())) {
    fd_.reset();
    return;
  }
  closeWithoutWaiting(std::move(fd_));
}

}  // namespace ovix
