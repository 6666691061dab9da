// Calls to clients' objects made on threads other than a host's serving thread, waiting for the
// serving thread to make them (it alone touches the connections), and the connections whose
// releases wait to be sent. Shared with every ClientConnection, so that a proxy kept past its host
// finds it closed rather than gone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <ovix/binder.h>
#include <ovix/deadline.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "wake_event.h"

namespace ovix {

// How long a two-way call to a client's object waits when its caller set no limit.
inline constexpr int kDefaultClientCallMs = 5000;

class CallInbox {
 public:
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    status_t status = kOk;
    Parcel reply;
  };
  struct Call {
    uint64_t peer = 0;
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    Parcel data;
    Deadline end;
    std::shared_ptr<Result> result;  // null for a one-way call
  };
  // Calls that may wait at once; past it, a call is refused with kLimitExceeded.
  static constexpr size_t kMostWaiting = 1024;

  // What the serving thread watches: readable while calls or releases wait.
  const WakeEvent& event() const { return event_; }
  bool onServingThread() const { return serving_.load() == std::this_thread::get_id(); }
  void setServingThread() { serving_ = std::this_thread::get_id(); }
  // From any thread: makes the call through the serving thread and waits for it (two-way, at
  // most `timeoutMs`, or kDefaultClientCallMs).
  status_t call(uint64_t peer, uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                uint32_t flags, int timeoutMs);
  // From any thread: releases wait to be sent on connection `peer`.
  void askForTidy(uint64_t peer);
  // On the serving thread: what waits, and the connections whose releases wait.
  std::deque<Call> take(std::vector<uint64_t>* untidy);
  // On the serving thread, once the host has gone: every call waiting answers kDeadObject, and
  // nothing more is taken.
  void close();

 private:
  WakeEvent event_;
  std::atomic<std::thread::id> serving_{};
  std::mutex mutex_;
  std::deque<Call> calls_;
  std::unordered_set<uint64_t> untidy_;  // at most one entry a connection
  bool closed_ = false;
};

}  // namespace ovix
