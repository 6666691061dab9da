// An epoll instance whose events name what they are for by an id of the caller's, never by a
// descriptor: a descriptor number is reused as soon as it is closed, an id never is.
#pragma once

#include <cstdint>

#include <sys/epoll.h>

#include "wire/socket.h"
#include "wire/unique_fd.h"

namespace ovix {

class Poller {
 public:
  Poller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

  bool valid() const { return epoll_.valid(); }
  // Readable while an event waits: for a thread that waits on it and on something else in poll.
  int descriptor() const { return epoll_.get(); }
  // False (errno says why) when the kernel would not: then nothing changed.
  [[nodiscard]] bool add(int fd, uint64_t id, uint32_t events) {
    return control(EPOLL_CTL_ADD, fd, id, events);
  }
  [[nodiscard]] bool modify(int fd, uint64_t id, uint32_t events) {
    return control(EPOLL_CTL_MOD, fd, id, events);
  }
  // Called before `fd` is closed or handed on, so that no event can name it afterwards.
  void remove(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }
  // What is ready within `timeoutMs` (-1: waits); each event's data.u64 is its id. EINTR is
  // retried.
  int wait(epoll_event* events, int most, int timeoutMs) {
    return retryOnEintr([&] { return ::epoll_wait(epoll_.get(), events, most, timeoutMs); });
  }

 private:
  bool control(int operation, int fd, uint64_t id, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return ::epoll_ctl(epoll_.get(), operation, fd, &event) == 0;
  }

  UniqueFd epoll_;
};

}  // namespace ovix
