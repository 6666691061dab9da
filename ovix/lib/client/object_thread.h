// The thread on which a client process serves the objects it has handed out, and tells its death
// recipients. It is started the first time a connection has objects or recipients to look after,
// so a process that hands out nothing never has it, and it lives as long as the process.
//
// It watches each such connection (one event at a time: a connection is armed again only once
// what came has been served) and runs tasks posted to it, in order. While the host holds objects
// of ours on a connection, the thread holds the connection too (hold()): calls to those objects
// must find it however many of the process's own references are gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "wake_event.h"
#include "wire/poller.h"

namespace ovix {

class HostConnection;

class ObjectThread {
 public:
  static ObjectThread& get();

  // Watches `fd` of `connection` until forget(); returns its id (0: it could not).
  uint64_t watch(int fd, std::weak_ptr<HostConnection> connection);
  // Reports the next event of `id`'s connection; disarm() reports none until then.
  void rearm(uint64_t id, int fd);
  void disarm(uint64_t id, int fd);
  // Holds the connection of `id` (`held`), or lets go of it (null).
  void hold(uint64_t id, std::shared_ptr<HostConnection> held);
  // Stops watching `id`; returns what held it, for the caller to let go of where it may.
  std::shared_ptr<HostConnection> forget(uint64_t id, int fd);
  // Runs `task` on the thread, after what was posted before it.
  void post(std::function<void()> task);
  // Runs `task` on the thread at `when`, unless cancel() comes first; returns the timer's id.
  uint64_t at(std::chrono::steady_clock::time_point when, std::function<void()> task);
  void cancel(uint64_t timer);
  bool onThread() const;

 private:
  struct Watched {
    std::weak_ptr<HostConnection> connection;
    std::shared_ptr<HostConnection> held;  // while the host holds objects of ours on it
  };

  ObjectThread();
  void run();
  // With the lock held: how long the poller may wait for the next timer (-1: none).
  int untilNextTimerLocked() const;
  // Runs the timers that are due, without the lock.
  void fireTimers();

  Poller poller_;
  WakeEvent wake_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, Watched> watched_;
  std::deque<std::function<void()>> tasks_;
  uint64_t nextId_ = 1;
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
      timers_;
  std::unordered_map<uint64_t, std::chrono::steady_clock::time_point> timerIds_;
  uint64_t nextTimer_ = 1;
};

}  // namespace ovix
