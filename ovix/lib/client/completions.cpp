#include "client/completions.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>

#include <ovix/call.h>

namespace ovix {
namespace {

constexpr auto kIdle = std::chrono::seconds(10);

}  // namespace

Completions& Completions::get() {
  // Never destroyed: its threads may run until the process ends. A child forked from a process
  // that had them has none, and starts its own.
  static std::atomic<Completions*> instance{nullptr};
  static std::mutex mutex;
  Completions* current = instance.load(std::memory_order_acquire);
  if (current) return *current;
  std::lock_guard lock(mutex);
  if (!instance.load()) {
    [[maybe_unused]] static const int forgetInChild =
        ::pthread_atfork(nullptr, nullptr, [] { instance.store(nullptr); });
    instance.store(new Completions(), std::memory_order_release);
  }
  return *instance.load();
}

void Completions::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  work_.notify_one();
  // One more thread when the tasks outnumber the threads free for them; past the most, the next
  // thread free takes it.
  if (tasks_.size() <= idle_ || threads_ >= kCompletionThreads) return;
  ++threads_;
  std::thread([this] { serve(); }).detach();
}

void Completions::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      const bool woken = work_.wait_for(lock, kIdle, [&] { return !tasks_.empty(); });
      --idle_;
      if (!woken) break;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it held goes before the lock is taken again
    lock.lock();
  }
  --threads_;
}

void tellLater(Completion done, status_t status) {
  Completions::get().post([done = std::move(done), status] {
    Parcel empty;
    done(status, empty);
  });
}

}  // namespace ovix
