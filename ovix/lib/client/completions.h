// The threads that tell completions (call.h): started as tasks come, up to kCompletionThreads,
// each ending after 10 seconds without one. Never the object thread nor a host's pool, so that a
// slow completion holds one of these and never the calls to the process's objects.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ovix {

class Completions {
 public:
  static Completions& get();
  // Runs `task` on a completion thread, after the tasks posted before it have started.
  void post(std::function<void()> task);

 private:
  Completions() = default;
  void serve();

  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace ovix
