// A host whose service keeps its calls and answers them later (later.ovi), through generated
// code, as "PREFIXlater".
//
//   ovix-test-later-host --ready-fd FD [--threads N] PREFIX
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <ovix/service_host.h>
#include <ovix/service_manager.h>

#include "later.h"
#include "readiness.h"

namespace {

using ovix::CallContext;
using ovix::kOk;
using ovix::status_t;
using Clock = std::chrono::steady_clock;

// Later keeps calls instead of answering them at once: echoLater answers wait in a time-ordered
// multimap for the timer thread, and park answers wait in a list until settle; one mutex guards
// both lists and stopping_.
class Later : public test::ILaterStub {
 public:
  // timer_ is declared last, so the mutex, condition variable and lists exist before the thread
  // starts using them.
  Later() : timer_([this] { answerWhenDue(); }) {}
  ~Later() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so the timer cannot miss it between its check and its wait.
      stopping_ = true;
    }
    due_.notify_all();
    timer_.join();
  }

  status_t echoLater(CallContext& context, int32_t ms, int32_t value, int32_t*) override {
    EchoLaterAnswer answer(context.keep());
    // A false answer means the call could not be kept, and the caller gets kLimitExceeded.
    if (!answer) return ovix::kLimitExceeded;
    std::lock_guard lock(mutex_);
    timers_.emplace(Clock::now() + std::chrono::milliseconds(ms),
                    std::make_pair(std::move(answer), value));
    // Wakes the timer so that an earlier due time replaces the one it is waiting for.
    due_.notify_all();
    return kOk;
  }

  status_t dropped(CallContext& context, int32_t*) override {
    // The kept answer ends on another thread without being answered; the test expects its caller
    // to get kCallDropped.
    std::thread([kept = DroppedAnswer(context.keep())] {}).join();
    return kOk;
  }

  status_t park(CallContext& context, int32_t*) override {
    ParkAnswer answer(context.keep());
    if (!answer) return ovix::kLimitExceeded;
    std::lock_guard lock(mutex_);
    parked_.push_back(std::move(answer));
    return kOk;
  }

  status_t parked(CallContext&, int32_t* count, int32_t* cancelled) override {
    std::lock_guard lock(mutex_);
    *count = static_cast<int32_t>(parked_.size());
    *cancelled = 0;
    for (const ParkAnswer& answer : parked_) *cancelled += answer.cancelled() ? 1 : 0;
    return kOk;
  }

  status_t settle(CallContext&, int32_t value, int32_t* sent, int32_t* gone) override {
    std::vector<ParkAnswer> parked;
    {
      std::lock_guard lock(mutex_);
      // Swapping the list out lets the answers go without holding the mutex; calls parked
      // meanwhile wait for the next settle.
      parked.swap(parked_);
    }
    *sent = *gone = 0;
    for (ParkAnswer& answer : parked) {
      // Only kOk counts as sent and only kDeadObject as gone; any other failure counts in neither.
      const status_t status = answer.answer(value);
      *sent += status == kOk ? 1 : 0;
      *gone += status == ovix::kDeadObject ? 1 : 0;
    }
    return kOk;
  }

 private:
  void answerWhenDue() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (timers_.empty()) {
        due_.wait(lock);
        continue;
      }
      auto first = timers_.begin();
      // The earliest time comes first; if it is not yet due, the thread waits until then, or until
      // a new timer or stop wakes it, and then checks again.
      if (first->first > Clock::now()) {
        due_.wait_until(lock, first->first);
        continue;
      }
      auto [answer, value] = std::move(first->second);
      timers_.erase(first);
      // Unlocked while answering, so the service's calls are not blocked behind a send.
      lock.unlock();
      ovix::discard(answer.answer(value), "a caller that went is no concern of the timer");
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable due_;
  std::multimap<Clock::time_point, std::pair<EchoLaterAnswer, int32_t>> timers_;
  std::vector<ParkAnswer> parked_;
  bool stopping_ = false;
  std::thread timer_;
};

}  // namespace

int main(int argc, char** argv) {
  int readyFd = -1;
  size_t threads = 0;
  std::string prefix;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--ready-fd") && i + 1 < argc) {
      readyFd = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) {
      threads = std::strtoul(argv[++i], nullptr, 10);
    } else {
      // Any argument that is not an option becomes the prefix, and the last one wins.
      prefix = argv[i];
    }
  }
  status_t status;
  std::unique_ptr<ovix::ServiceHost> host =
      ovix::ServiceHost::connect(ovix::serviceManagerPath(), &status);
  if (!host) return 1;
  if (threads > 0) host->setMaxThreads(threads);
  if (host->addService(ovix::String16((prefix + "later").c_str()), ovix::sp<Later>::make()) != kOk) {
    return 1;
  }
  // Readiness is reported only after the service is registered, so a waiting test can look it up
  // at once.
  ovix::common::reportReady(readyFd);
  return host->run() == kOk ? 0 : 1;
}
