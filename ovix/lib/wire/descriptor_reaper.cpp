#include "wire/descriptor_reaper.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "accounting/ledger.h"

namespace ovix {
namespace {

// Closer threads for users other than root and our own. Past these, a user's closes wait for a
// thread to finish another user's queue.
constexpr int kMostClosers = 16;

// Closes what a peer chose, on a closer thread: whatever it is, this thread may wait in the close
// for as long as it takes. Only a TCP socket is looked at (getsockopt asks the socket layer, never
// a file system), so that it resets rather than lingers, which costs nobody anything.
void dispose(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 &&
      (domain == AF_INET || domain == AF_INET6)) {
    const linger now{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  }
  ::close(fd);  // never retried: the descriptor is gone whatever close says
}

struct Waiting {
  int fd;
  Charge charge;
};

// One user's closes, in the order they came, and whether a closer thread works through them.
struct Queue {
  std::deque<Waiting> waiting;
  bool served = false;
};

struct Reaper {
  std::mutex mutex;
  std::condition_variable idle;
  std::optional<WakeEvent> done;  // made when a loop first asks for it
  Ledger pending{::geteuid(), {{Slot::kCloses, {kClosesPerUser, Exempt::kPrivileged}}}};
  size_t total = 0;
  std::unordered_map<uid_t, Queue> queues;  // the users with closes waiting or under way
  int closers = 0;                          // threads serving users other than the privileged

  // Serves `user`'s queue, then any other user's that waits for a thread, then ends.
  void closeLoop(uid_t user) {
    std::unique_lock lock(mutex);
    for (;;) {
      Queue& queue = queues.at(user);
      if (queue.waiting.empty()) {
        queues.erase(user);
        if (!pending.isPrivileged(user)) --closers;
        if (queues.empty()) idle.notify_all();
        if (!takeUnserved(&user)) return;
        continue;
      }
      Waiting next = std::move(queue.waiting.front());
      queue.waiting.pop_front();
      lock.unlock();
      dispose(next.fd);
      lock.lock();
      next.charge.release();
      --total;
      if (done) done->wake();
    }
  }

  // Hands the thread that is about to end to a user whose closes wait for one.
  bool takeUnserved(uid_t* user) {
    for (auto& [who, queue] : queues) {
      if (queue.served || (!pending.isPrivileged(who) && closers >= kMostClosers)) continue;
      queue.served = true;
      if (!pending.isPrivileged(who)) ++closers;
      *user = who;
      return true;
    }
    return false;
  }

  // Starts a closer for `user` when it has none and one may run; false when none may or the
  // system will not (at its thread limit, say): then its closes wait for a thread to come free,
  // or for the next closeSoon.
  bool serve(uid_t user) {
    Queue& queue = queues[user];
    if (queue.served) return true;
    const bool privileged = pending.isPrivileged(user);
    if (!privileged && closers >= kMostClosers) return false;
    try {
      std::thread([this, user] { closeLoop(user); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    queue.served = true;
    if (!privileged) ++closers;
    return true;
  }
};

Reaper* gReaper = nullptr;

// A fork while a closer holds the lock would leave the child a lock nobody can release: the lock
// is taken around fork, and the child starts with no closer threads. What waited was inherited,
// so the child closes its copies too, once closeSoon starts closers again.
void lockForFork() {
  gReaper->mutex.lock();
}
void unlockAfterFork() {
  gReaper->mutex.unlock();
}
void startAfreshInChild() {
  Reaper& r = *gReaper;
  new (&r.mutex) std::mutex();
  new (&r.idle) std::condition_variable();
  r.closers = 0;
  for (auto& [user, queue] : r.queues) queue.served = false;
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

void closeSoon(UniqueFd fd, uid_t user) {
  if (!fd.valid()) return;
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  Waiting waiting{fd.release(), Charge()};
  r.pending.chargeAnyway(&waiting.charge, user, Slot::kCloses, 1);
  ++r.total;
  r.queues[user].waiting.push_back(std::move(waiting));
  if (r.serve(user)) return;
  // No thread for it now. Users left without one in a child after fork start again here.
  for (auto& [who, queue] : r.queues) {
    if (!queue.served && !r.serve(who)) break;
  }
}

size_t closesPendingFor(uid_t user) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  return r.pending.used(user, Slot::kCloses);
}

size_t closesPending() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  return r.total;
}

bool roomForClosesOf(uid_t user) {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (r.pending.isPrivileged(user)) return true;
  // Each read may bring one message's descriptors: while that many wait, nobody but the
  // privileged is read, or users who each bring theirs at once would pass the room kept for them.
  return r.pending.fits(user, Slot::kCloses, 1) && r.total < kClosesInAll;
}

const WakeEvent* closesDone() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mutex);
  if (!r.done) r.done.emplace();
  return r.done->valid() ? &*r.done : nullptr;
}

bool closedSoonEnough(int timeoutMs) {
  Reaper& r = reaper();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&r] { return r.queues.empty(); });
}

}  // namespace ovix
