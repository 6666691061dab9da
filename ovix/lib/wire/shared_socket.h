// A socket that several threads use at once (one reads while others send), and that any of them
// may close: close() shuts it down at once, so that every wait on it ends, and the descriptor is
// closed by whichever thread is the last to leave it, never while another still uses the number.
#pragma once

#include <atomic>

#include <sys/socket.h>

#include "wire/descriptors.h"

namespace ovix {

class SharedSocket {
 public:
  explicit SharedSocket(OwnedSocket socket) : socket_(std::move(socket)), fd_(socket_.get()) {}
  ~SharedSocket() { closeOnce(); }
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  // Before a use: false once it is closed (then the descriptor must not be touched).
  bool enter() {
    users_.fetch_add(1);
    if (!closing_.load()) return true;
    leave();
    return false;
  }
  void leave() {
    if (users_.fetch_sub(1) == 1 && closing_.load()) closeOnce();
  }
  void close() {
    if (closing_.exchange(true)) return;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (users_.load() == 0) closeOnce();
  }
  bool closed() const { return closing_.load(); }
  // Only between enter() and leave().
  int fd() const { return fd_; }

 private:
  // As an OwnedSocket closes: without waiting on what its queue holds.
  void closeOnce() {
    if (!closedFd_.exchange(true)) socket_.reset();
  }

  OwnedSocket socket_;
  const int fd_;
  std::atomic<int> users_{0};
  std::atomic<bool> closing_{false};
  std::atomic<bool> closedFd_{false};
};

}  // namespace ovix
