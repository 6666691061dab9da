/*
 * Runs one blocking connect at a time on a thread of its own. start launches it; the thread stores
 * the descriptor and clears running_ under mutex_, then calls done. After that, take hands the
 * result over exactly once.
 */
#include "wire/waiting_connect.h"

#include <system_error>

#include "wire/socket.h"

namespace ovix {

WaitingConnect::~WaitingConnect() {
  if (thread_.joinable()) thread_.join();
}

bool WaitingConnect::start(const std::string& path, int timeoutMs, std::function<void()> done) {
  std::lock_guard lock(mutex_);
  if (running_) return false;
  // A thread that has ended is still joinable, and must be joined before thread_ is assigned:
  // assigning over a joinable std::thread calls std::terminate.
  if (thread_.joinable()) thread_.join();  // ended already: it only has to be reaped
  result_.reset();
  running_ = true;
  try {
    thread_ = std::thread([this, path, timeoutMs, done = std::move(done)] {
      UniqueFd fd = connectSeqpacket(path, nullptr, /*nonBlocking=*/false, timeoutMs);
      {
        std::lock_guard ended(mutex_);
        result_ = std::move(fd);
        running_ = false;
      }
      done();
    });
  } catch (const std::system_error&) {
    running_ = false;
    return false;
  } catch (const std::bad_alloc&) {
    running_ = false;
    return false;
  }
  return true;
}

bool WaitingConnect::running() {
  std::lock_guard lock(mutex_);
  return running_;
}

std::optional<UniqueFd> WaitingConnect::take() {
  std::lock_guard lock(mutex_);
  if (running_ || !result_) return std::nullopt;
  return std::exchange(result_, std::nullopt);
}

}  // namespace ovix
