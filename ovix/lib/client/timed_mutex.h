// A mutex whose lock may wait with a limit, built on a mutex and a condition variable.
//
// std::timed_mutex's timed lock is pthread_mutex_clocklock, which ThreadSanitizer does not see:
// it then reads the matching unlock as one of a mutex nobody holds, and every race check behind it
// goes blind. This one waits on a condition variable, which it sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ovix {

class TimedMutex {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    free_.wait(guard, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <typename Clock, typename Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& until) {
    std::unique_lock guard(mutex_);
    if (!free_.wait_until(guard, until, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  template <typename Rep, typename Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace ovix
