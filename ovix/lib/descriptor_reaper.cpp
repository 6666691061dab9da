#include "descriptor_reaper.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cstring>

#include <new>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ovix {
namespace {

// Closer threads are added while descriptors wait, up to this many: one close that still blocks
// (a file of a FUSE mount whose daemon does not answer) holds up only its own thread.
constexpr int kMostClosers = 4;
constexpr size_t kWaitingPerCloser = 16;

// Takes the sting out of closing `fd`: a socket that would linger is told not to, and, when only we
// hold it, a Unix socket's receive queue, which may hold descriptors of a peer's choosing, is
// emptied first (it is shut for reading, so nothing more can come), each descriptor found disarmed
// and closed in turn. (Descriptors found in a queue are ours alone: they were in flight to us.)
void disarm(int fd, Holders holders, int depth) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);  // fails harmlessly on a non-socket
  if (holders != Holders::kOnlyUs) return;
  int domain = 0;
  socklen_t length = sizeof domain;
  constexpr int kDeepest = 4;  // a socket in a socket in a socket...: the kernel bounds it too
  if (depth >= kDeepest || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
      domain != AF_UNIX) {
    return;
  }
  ::shutdown(fd, SHUT_RD);
  for (int message = 0; message < 4096; ++message) {
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
    msghdr received{};
    received.msg_iov = &iov;
    received.msg_iovlen = 1;
    received.msg_control = control;
    received.msg_controllen = sizeof control;
    if (::recvmsg(fd, &received, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&received); c; c = CMSG_NXTHDR(&received, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int inner;
        std::memcpy(&inner, CMSG_DATA(c) + i * sizeof(int), sizeof inner);
        disarm(inner, Holders::kOnlyUs, depth + 1);
        ::close(inner);
      }
    }
  }
}

struct Reaper {
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::pair<int, Holders>> waiting;
  int closers = 0;
  int busy = 0;

  void closeLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return !waiting.empty(); });
      const auto [fd, holders] = waiting.front();
      waiting.pop_front();
      ++busy;
      lock.unlock();
      disarm(fd, holders, 0);
      ::close(fd);  // never retried: the descriptor is gone whatever close says
      lock.lock();
      --busy;
      if (waiting.empty() && busy == 0) idle.notify_all();
    }
  }
};

Reaper* gReaper = nullptr;

// A fork while a closer thread holds the lock would leave the child a lock nobody can release:
// the lock is taken around fork, and the child starts afresh with its own (empty of threads)
// state. The descriptors still waiting were inherited, so the child closes its copies too.
void lockForFork() {
  gReaper->mutex.lock();
}
void unlockAfterFork() {
  gReaper->mutex.unlock();
}
void startAfreshInChild() {
  Reaper& r = *gReaper;
  new (&r.mutex) std::mutex();
  new (&r.work) std::condition_variable();
  new (&r.idle) std::condition_variable();
  r.closers = 0;
  r.busy = 0;
}

Reaper& reaper() {
  static Reaper* instance = [] {
    gReaper = new Reaper();  // never destroyed: closer threads outlive main
    ::pthread_atfork(lockForFork, unlockAfterFork, startAfreshInChild);
    return gReaper;
  }();
  return *instance;
}

}  // namespace

void closeSoon(UniqueFd fd, Holders holders) {
  if (!fd.valid()) return;
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  r.waiting.emplace_back(fd.release(), holders);
  const bool needCloser =
      r.closers == 0 || (r.closers < kMostClosers &&
                         r.waiting.size() > kWaitingPerCloser * static_cast<size_t>(r.closers));
  if (needCloser) {
    ++r.closers;
    std::thread([&r] { r.closeLoop(); }).detach();
  }
  r.work.notify_one();
}

bool closedSoonEnough(int timeoutMs) {
  Reaper& r = reaper();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&r] { return r.waiting.empty() && r.busy == 0; });
}

}  // namespace ovix
