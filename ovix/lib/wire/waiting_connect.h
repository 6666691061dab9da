// A connect that waits for room in a listener's backlog, on a thread of its own, so that the
// thread that asked goes on serving meanwhile.
//
// A listener's backlog that a crowd keeps full answers a non-blocking connect EAGAIN every time,
// and each retry is a draw against the crowd's; a blocking connect instead waits in the kernel
// and is let in when the listener takes a connection. An event loop must not wait, so the wait
// happens here, bounded, and the loop takes the result when it is told.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "wire/unique_fd.h"

namespace ovix {

class WaitingConnect {
 public:
  WaitingConnect() = default;
  // Waits for the attempt under way, which ends by its own limit.
  ~WaitingConnect();
  WaitingConnect(const WaitingConnect&) = delete;
  WaitingConnect& operator=(const WaitingConnect&) = delete;

  // Starts connecting to `path`, waiting at most `timeoutMs` for room; `done` is called on the
  // connecting thread once it ends, to wake whoever takes the result. False when one is under way
  // already or no thread could be had.
  bool start(const std::string& path, int timeoutMs, std::function<void()> done);
  bool running();
  // Once the attempt has ended: the connection (invalid when it failed). Nothing while it is under
  // way, or when none was started since the last take.
  std::optional<UniqueFd> take();

 private:
  std::mutex mutex_;
  std::thread thread_;
  bool running_ = false;
  std::optional<UniqueFd> result_;
};

}  // namespace ovix
