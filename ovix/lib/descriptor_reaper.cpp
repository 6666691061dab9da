#include "descriptor_reaper.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "ledger.h"

namespace ovix {
namespace {

// Closer threads are added while descriptors wait, up to this many: one close that blocks for
// good (a FUSE file whose daemon never answers) holds up only its own thread.
constexpr int kMostClosers = 4;

struct Waiting {
  int fd;
  Charge charge;
};

struct Reaper {
  std::mutex mutex;
  int done = -1;  // made when a loop first asks for it
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<Waiting> waiting;
  Ledger pending{::geteuid()};
  int closers = 0;
  int busy = 0;

  void closeLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return !waiting.empty(); });
      Waiting next = std::move(waiting.front());
      waiting.pop_front();
      ++busy;
      lock.unlock();
      ::close(next.fd);  // never retried: the descriptor is gone whatever close says
      lock.lock();
      next.charge.release();
      if (done >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(done, &one, sizeof one);
      }
      --busy;
      if (waiting.empty() && busy == 0) idle.notify_all();
    }
  }

  // Starts one more closer; false when the system will not (at its thread limit, say).
  bool startCloser() {
    try {
      std::thread([this] { closeLoop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++closers;
    return true;
  }
};

Reaper* gReaper = nullptr;

// A fork while a closer holds the lock would leave the child a lock nobody can release: the lock
// is taken around fork, and the child starts afresh, with no closer threads. The descriptors still
// waiting were inherited, so the child closes its copies too, once it starts a closer.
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

void closeSoon(UniqueFd fd, uid_t chargedTo) {
  if (!fd.valid()) return;
  Reaper& r = reaper();
  std::unique_lock lock(r.mutex);
  const bool needCloser = r.closers == 0 || (r.closers < kMostClosers &&
                                             r.waiting.size() + static_cast<size_t>(r.busy) >=
                                                 static_cast<size_t>(r.closers));
  if (needCloser && !r.startCloser() && r.closers == 0) {
    lock.unlock();
    fd.reset();  // nobody could close it later: closing it now is the lesser harm
    return;
  }
  Waiting waiting{fd.release(), Charge()};
  discard(r.pending.charge(&waiting.charge, chargedTo, Slot::kCloses, 1, Quota{}),
          "an unbounded quota always takes the charge");
  r.waiting.push_back(std::move(waiting));
  r.work.notify_one();
}

size_t closesPendingFor(uid_t user) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  return r.pending.used(user, Slot::kCloses);
}

size_t closesPending() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  return r.waiting.size() + static_cast<size_t>(r.busy);
}

bool roomForClosesOf(uid_t user) {
  constexpr size_t kMostOfOneUser = 16;
  constexpr size_t kMostInAll = 64;
  if (user == 0 || user == ::geteuid()) return true;
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  return r.pending.used(user, Slot::kCloses) < kMostOfOneUser &&
         r.waiting.size() + static_cast<size_t>(r.busy) < kMostInAll;
}

int closesDoneEvent() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (r.done < 0) r.done = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return r.done;
}

bool closedSoonEnough(int timeoutMs) {
  Reaper& r = reaper();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&r] { return r.waiting.empty() && r.busy == 0; });
}

}  // namespace ovix
