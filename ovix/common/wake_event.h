// A wake-up that one thread gives another waiting in poll or epoll: an eventfd, readable once
// woken until it is cleared. Waking never blocks, and wake-ups given before the waiter looks are
// one. Shared, header only, by the library's own threads and by the programs.
#pragma once

#include <cstdint>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace ovix {

class WakeEvent {
 public:
  WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeEvent(WakeEvent&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  WakeEvent& operator=(WakeEvent other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }

  // False when no eventfd could be had (errno says why).
  bool valid() const { return fd_ >= 0; }
  // What to watch for readability.
  int fd() const { return fd_; }
  void wake() const {
    const uint64_t one = 1;
    // A counter that is full wakes the waiter already: nothing is lost when this fails.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // Takes the wake-ups given so far; true when there was one.
  bool clear() const {
    uint64_t count = 0;
    return ::read(fd_, &count, sizeof count) == sizeof count;
  }

 private:
  int fd_;
};

}  // namespace ovix
