// Descriptors that came from, or face, peers we do not trust.
//
// Only the service manager hands out descriptors (the ends of a host connection); no client or
// host ever needs to send one. A descriptor a peer chose can hurt whoever closes it: the last
// close of a TCP socket with SO_LINGER waits out the linger time, a file of a FUSE mount waits for
// its daemon, and closing a Unix socket drops every descriptor still queued in it, each with the
// same risks. So every socket that faces a peer refuses descriptors in the kernel (SO_PASSRIGHTS
// 0, Linux 6.16 and later), and where the kernel cannot, what a peer sends anyway is closed on a
// closer thread, charged to the peer's user (descriptor_reaper.h), and the peer is cut off.
#pragma once

#include <cstddef>

#include <sys/types.h>

#include "wire/unique_fd.h"

namespace ovix {

// Makes the kernel refuse descriptors sent to `fd` (sendmsg with SCM_RIGHTS fails with EPERM at
// the sender, and nothing arrives). On a listening socket it holds for every connection accepted
// from it. False when the kernel has no such option; then peersMayPassDescriptors() is true from
// now on.
bool refuseDescriptors(int fd);

// Whether a peer may have got a descriptor into one of our sockets: this process has met a socket
// on which refuseDescriptors() failed (an older kernel), or a test asked to behave as if it had.
bool peersMayPassDescriptors();

// For tests: behave as a kernel without SO_PASSRIGHTS would, so that the other path runs too.
// Nothing a peer does can set this.
void pretendKernelLacksPassRights();

// The descriptors a process keeps free beyond its connections: `least`, and where peers may pass
// descriptors room for all one message can bring (253) on top, and for the closes that may wait at
// once (kClosesInAll): a descriptor the kernel cannot give us for want of room is dropped by it in
// the receiving thread, and that drop is one that may block.
size_t descriptorReserve(size_t least);

// The user that a descriptor nobody can name is charged to.
inline constexpr uid_t kUnknownSender = static_cast<uid_t>(-1);

// Disposes of a descriptor a peer sent: handed to a closer thread of `sender`'s (closeSoon), which
// makes a TCP socket reset rather than linger and closes it, charged to `sender` until then.
// Nothing here looks at it: even fstat of a file of a FUSE mount may wait on its daemon.
void disposeOfPeerDescriptor(UniqueFd fd, uid_t sender = kUnknownSender);

// A descriptor a peer may have chosen, disposed of (disposeOfPeerDescriptor) when it goes, unless
// it was released as one the receiver keeps.
class PeerDescriptor {
 public:
  PeerDescriptor(UniqueFd fd, uid_t sender) : fd_(std::move(fd)), sender_(sender) {}
  PeerDescriptor(PeerDescriptor&&) noexcept = default;
  PeerDescriptor& operator=(PeerDescriptor&&) = delete;
  ~PeerDescriptor() { disposeOfPeerDescriptor(std::move(fd_), sender_); }

  UniqueFd release() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  uid_t sender_;
};

// A socket that only this process holds, whose receive queue a peer could fill.
// Closing it releases whatever its queue still holds, on the closing thread, so its destructor
// shuts it for reading (nothing more can come) and takes out the messages that carry nothing;
// one whose queue may still hold descriptors is closed without waiting on them
// (closeWithoutWaiting). A socket once handed to another process is no longer ours alone:
// release() it after the handover.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  OwnedSocket(OwnedSocket&&) noexcept = default;
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~OwnedSocket() { reset(); }

  int get() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Gives the descriptor up as a plain one: the caller closes it.
  UniqueFd release() { return std::move(fd_); }
  void reset();

 private:
  UniqueFd fd_;
};

}  // namespace ovix
