// Calls kept and answered later, and calls told later, end to end through generated code: a host
// of one thread (ovix-test-later-host) whose service keeps its calls, and this process's proxy.
#include <condition_variable>
#include <csignal>
#include <unistd.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ovix/call.h>
#include <ovix/service_manager.h>

#include "harness.h"
#include "later.h"

namespace e2e {
namespace {

using namespace ovix;

// The completions told so far, each call's by its index.
struct Told {
  void tell(size_t index, status_t status, int32_t value) {
    std::lock_guard lock(mutex);
    ++times[index];
    statuses[index] = status;
    values[index] = value;
    ++count;
    changed.notify_all();
  }
  bool awaitAll(size_t expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return count >= expected; });
  }
  explicit Told(size_t calls) : times(calls), statuses(calls, kOk), values(calls) {}

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> times;
  std::vector<status_t> statuses;
  std::vector<int32_t> values;
  size_t count = 0;
};

class LaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = start({binaryPath("ovix-test-later-host"), "--threads", "1", "x."}, platform_.env(),
                  true);
    manager_ = ServiceManager::connect(platform_.socket());
    ASSERT_TRUE(manager_);
    later_ = test::ILaterProxy(manager_->lookupService(String16("x.later")));
    ASSERT_TRUE(later_.binder());
  }

  void TearDown() override {
    ::kill(host_, SIGKILL);
    EXPECT_NE(waitFor(host_, 10), -1);
  }

  // Waits until `count` calls are parked, `cancelled` of them given up or gone: each look is a
  // call, answered by the host's one thread.
  void awaitParked(int32_t count, int32_t cancelled) {
    int32_t parked = -1, gaveUp = -1;
    for (int look = 0; look < 2000 && (parked != count || gaveUp != cancelled); ++look) {
      ASSERT_EQ(later_.parked(&parked, &gaveUp), kOk);
      if (parked != count || gaveUp != cancelled) usleep(5000);
    }
    ASSERT_EQ(parked, count);
    ASSERT_EQ(gaveUp, cancelled);
  }

  Platform platform_;
  pid_t host_ = -1;
  sp<ServiceManager> manager_;
  test::ILaterProxy later_;
};

TEST_F(LaterTest, KeptCallsHoldNoThreadAndAreAnsweredFromOthers) {
  // From one thread, 100 calls in flight at once, kept by a host of one thread: each is told
  // once, with the answer given later.
  constexpr size_t kCalls = 100;
  Told told(kCalls);
  for (size_t i = 0; i < kCalls; ++i) {
    later_.parkAsync([&told, i](status_t status, int32_t settled) { told.tell(i, status, settled); });
  }
  awaitParked(kCalls, 0);
  // Its thread is free meanwhile: a call answered from the service's timer thread comes back.
  int32_t echoed = 0;
  EXPECT_EQ(later_.echoLater(20, 7, &echoed), kOk);
  EXPECT_EQ(echoed, 7);
  int32_t sent = 0, gone = 0;
  ASSERT_EQ(later_.settle(11, &sent, &gone), kOk);
  EXPECT_EQ(sent, static_cast<int32_t>(kCalls));
  EXPECT_EQ(gone, 0);
  ASSERT_TRUE(told.awaitAll(kCalls));
  for (size_t i = 0; i < kCalls; ++i) {
    EXPECT_EQ(told.times[i], 1) << i;
    EXPECT_EQ(told.statuses[i], kOk) << i;
    EXPECT_EQ(told.values[i], 11) << i;
  }
}

TEST_F(LaterTest, DroppedGivenUpAndGoneCallsEndCleanly) {
  int32_t value = 0;
  // Dropped unanswered: its caller is told so, by name.
  const status_t dropped = later_.dropped(&value);
  EXPECT_EQ(dropped, kCallDropped);
  EXPECT_STREQ(statusName(dropped), "CALL_DROPPED");

  // Given up: the deadline travelled with the call, the service sees it cancelled, and its late
  // answer is dropped here, the connection whole.
  EXPECT_EQ(later_.park(&value, Deadline::in(50)), kTimedOut);
  awaitParked(1, 1);
  int32_t sent = 0, gone = 0;
  ASSERT_EQ(later_.settle(3, &sent, &gone), kOk);
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(later_.echoLater(0, 9, &value), kOk);
  EXPECT_EQ(value, 9);

  // Gone: a caller's process ends while its call is kept.
  const pid_t caller = start({binaryPath("ovixctl"), "call", "x.later", "park"}, platform_.env(),
                             false);
  awaitParked(1, 0);
  ::kill(caller, SIGKILL);
  EXPECT_NE(waitFor(caller, 10), -1);
  awaitParked(1, 1);
  ASSERT_EQ(later_.settle(4, &sent, &gone), kOk);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(gone, 1);
}

// The demo's counter keeps a call of waitFor until an add gets there; ovixctl calls it as any.
TEST(DemoCounter, AnswersWaitForWhenAnAddGetsThere) {
  Platform platform;
  const pid_t demo = start({binaryPath("ovix-demo"), "--no-reconnect"}, platform.env(), true);
  const auto ovixctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), binaryPath("ovixctl"));
    return run(args, platform.env());
  };
  Result waited;
  std::thread waiter([&] { waited = ovixctl({"call", "demo.counter", "waitFor", "5"}); });
  EXPECT_EQ(ovixctl({"call", "demo.counter", "add", "2"}).out, "total: 2\n");
  EXPECT_EQ(ovixctl({"call", "demo.counter", "add", "3"}).out, "total: 5\n");
  waiter.join();
  EXPECT_EQ(waited.out, "total: 5\n");
  EXPECT_EQ(waited.status, 0);
  // A caller that gives up is told so; the counter lets its call go at the next one.
  const Result gaveUp = ovixctl({"--timeout", "1", "call", "demo.counter", "waitFor", "9"});
  EXPECT_NE(gaveUp.status, 0);
  EXPECT_EQ(ovixctl({"call", "demo.counter", "waitFor", "4"}).out, "total: 5\n");
  platform.stopManager();
  EXPECT_EQ(waitFor(demo, 10), 0);
}

}  // namespace
}  // namespace e2e
