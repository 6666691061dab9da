/*
 * Runs one process-wide detached thread that waits on a poller for three things: the wake event,
 * the descriptors of watched connections, and the earliest timer. post() and at() queue work under
 * the mutex and wake the thread, which runs tasks and due timers without holding that mutex.
 * Connections are watched one-shot, so after an event a connection stays silent until it calls
 * rearm(). The table keeps a weak pointer to each connection, plus a strong one only while hold()
 * sets it.
 */
#include "client/object_thread.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <pthread.h>

#include "client/host_connection.h"

namespace ovix {
namespace {

// Watch ids start at 1 (nextId_), so 0 can mean both the wake event and a failed watch().
constexpr uint64_t kWakeId = 0;
// With EPOLLONESHOT, each event disables the descriptor until rearm(). EPOLLRDHUP also reports the
// peer's hang-up.
constexpr uint32_t kWatching = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

std::thread::id gThreadId;

}  // namespace

ObjectThread& ObjectThread::get() {
  // Never destroyed: the thread serves until the process ends, and nothing at exit waits for it.
  // A child forked from a process that had one has no such thread: it starts its own.
  static std::atomic<ObjectThread*> thread{nullptr};
  static std::mutex mutex;
  ObjectThread* current = thread.load(std::memory_order_acquire);
  if (current) return *current;
  std::lock_guard lock(mutex);
  if (!thread.load()) {
    // The static makes the fork handler register only once. The child then clears the pointer, so
    // its first get() builds a new thread.
    [[maybe_unused]] static const int forgetInChild =
        ::pthread_atfork(nullptr, nullptr, [] { thread.store(nullptr); });
    thread.store(new ObjectThread(), std::memory_order_release);
  }
  return *thread.load();
}

ObjectThread::ObjectThread() {
  // Without its wake event the thread still serves what it watches; posted tasks wait for an
  // event of a connection instead.
  if (poller_.valid() && wake_.valid()) {
    [[maybe_unused]] const bool watched = poller_.add(wake_.fd(), kWakeId, EPOLLIN);
  }
  std::thread thread([this] { run(); });
  // onThread() compares against this id, which is set before any caller can reach the new object.
  gThreadId = thread.get_id();
  thread.detach();
}

bool ObjectThread::onThread() const {
  return std::this_thread::get_id() == gThreadId;
}

uint64_t ObjectThread::watch(int fd, std::weak_ptr<HostConnection> connection) {
  std::lock_guard lock(mutex_);
  const uint64_t id = nextId_++;
  // An id is used up even when add fails.
  if (!poller_.valid() || !poller_.add(fd, id, kWatching)) return 0;
  watched_.emplace(id, Watched{std::move(connection), nullptr});
  return id;
}

void ObjectThread::rearm(uint64_t id, int fd) {
  // Fails only for a descriptor already forgotten.
  [[maybe_unused]] const bool armed = poller_.modify(fd, id, kWatching);
}

void ObjectThread::disarm(uint64_t id, int fd) {
  [[maybe_unused]] const bool disarmed = poller_.modify(fd, id, 0);
}

void ObjectThread::hold(uint64_t id, std::shared_ptr<HostConnection> held) {
  std::shared_ptr<HostConnection> before;  // let go of outside the lock
  std::lock_guard lock(mutex_);
  auto it = watched_.find(id);
  // `before` is declared before the lock, so the previously held connection is destroyed after the
  // mutex is released.
  if (it != watched_.end()) before = std::exchange(it->second.held, std::move(held));
}

std::shared_ptr<HostConnection> ObjectThread::forget(uint64_t id, int fd) {
  std::lock_guard lock(mutex_);
  poller_.remove(fd);
  auto it = watched_.find(id);
  if (it == watched_.end()) return nullptr;
  std::shared_ptr<HostConnection> held = std::move(it->second.held);
  watched_.erase(it);
  return held;
}

void ObjectThread::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.wake();
}

uint64_t ObjectThread::at(std::chrono::steady_clock::time_point when,
                          std::function<void()> task) {
  bool first;
  uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = nextTimer_++;
    timers_.emplace(std::make_pair(when, id), std::move(task));
    timerIds_.emplace(id, when);
    // The map is ordered by (when, id), so equal times fire in id order. Only a new earliest timer
    // needs to wake the thread, which may be sleeping toward a later one.
    first = timers_.begin()->first.second == id;
  }
  if (first) wake_.wake();  // the thread waits for a later one, or none
  return id;
}

void ObjectThread::cancel(uint64_t timer) {
  std::function<void()> task;  // let go of outside the lock
  std::lock_guard lock(mutex_);
  auto it = timerIds_.find(timer);
  if (it == timerIds_.end()) return;
  auto found = timers_.find(std::make_pair(it->second, timer));
  task = std::move(found->second);
  timers_.erase(found);
  timerIds_.erase(it);
}

int ObjectThread::untilNextTimerLocked() const {
  if (timers_.empty()) return -1;
  // Rounding up means a timer 0.4 ms away waits 1 ms instead of spinning at 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first -
                                                                 std::chrono::steady_clock::now());
  // A timer two minutes away waits 60000 ms, then the wait is computed again.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

void ObjectThread::fireTimers() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > std::chrono::steady_clock::now()) {
        return;
      }
      auto first = timers_.begin();
      timerIds_.erase(first->first.second);
      task = std::move(first->second);
      timers_.erase(first);
    }
    // The task runs without the lock, so it may call at() or cancel() itself.
    task();
  }
}

void ObjectThread::run() {
  epoll_event events[16];
  for (;;) {
    int waitMs;
    {
      std::lock_guard lock(mutex_);
      waitMs = untilNextTimerLocked();
    }
    const int count = poller_.wait(events, 16, waitMs);
    // A failed wait ends the loop and the thread with it.
    if (count < 0) return;
    fireTimers();
    for (int i = 0; i < count; ++i) {
      const uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        wake_.clear();
        std::deque<std::function<void()>> tasks;
        {
          std::lock_guard lock(mutex_);
          // Swapping takes every queued task at once. Tasks posted while these run wait for the
          // next wake.
          tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        continue;
      }
      std::shared_ptr<HostConnection> connection;
      {
        std::lock_guard lock(mutex_);
        auto it = watched_.find(id);
        // lock() yields null once the connection is gone. serveWaiting() is called after the mutex
        // is released.
        if (it != watched_.end()) connection = it->second.connection.lock();
      }
      if (connection) connection->serveWaiting();
    }
  }
}

}  // namespace ovix
