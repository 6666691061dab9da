// Objects on connections, end to end: a real host (ovix-test-objects-host) and this process as its
// client, handing objects to each other over the connection the manager made.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <ovix/binder.h>
#include <ovix/service_manager.h>

#include "harness.h"

namespace e2e {
namespace {

using ovix::kOk;
using ovix::Parcel;
using ovix::sp;
using ovix::String16;
using namespace std::chrono_literals;

// Code 2 answers twice its argument, after calling `nested` (when set) with code 4 from inside
// the call back.
class Listener : public ovix::LocalBinder {
 public:
  Listener() : LocalBinder(String16("test.IListener")) {}
  sp<ovix::IBinder> nested;
  int32_t nestedAnswer = -1;

 protected:
  ovix::status_t onTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                               uint32_t) override {
    if (code != 2) return kOk;
    if (nested) {
      Parcel request;
      Parcel answer;
      if (nested->sendTransaction(4, request, &answer) == kOk) nestedAnswer = answer.readInt32();
    }
    return reply->writeInt32(2 * ovix::ParcelReader(data).readInt32());
  }
};

class Told : public ovix::DeathRecipient {
 public:
  void objectDied(const sp<ovix::IBinder>&) override {
    {
      std::lock_guard lock(mutex_);
      ++told_;
    }
    changed_.notify_all();
  }
  bool waitUntilTold() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return told_ > 0; });
  }
  int told() {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int told_ = 0;
};

class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = start({binaryPath("ovix-test-objects-host")}, platform_.env(), true);
    service_ = ovix::ServiceManager::connect(platform_.socket())
                   ->lookupService(String16("objects.test"));
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    ::kill(host_, SIGKILL);
    waitFor(host_, 10);
  }

  // Calls `code` with an object and/or an int32; the reply's int32 (or -1).
  int32_t call(uint32_t code, const sp<ovix::IBinder>& object = nullptr, int32_t n = 0,
               ovix::status_t expected = kOk) {
    Parcel request;
    Parcel reply;
    if (object) {
      EXPECT_EQ(request.writeStrongBinder(object), kOk);
    }
    EXPECT_EQ(request.writeInt32(n), kOk);
    EXPECT_EQ(service_->sendTransaction(code, request, &reply), expected) << code;
    return reply.dataSize() >= 4 ? reply.readInt32() : -1;
  }
  // Waits for the host to say `count` to code `code`.
  bool eventually(uint32_t code, int32_t count) {
    for (int i = 0; i < 500; ++i) {
      if (call(code) == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  Platform platform_;
  pid_t host_ = -1;
  sp<ovix::IBinder> service_;
};

// A two-way call back, made while this thread waits for the host's reply, is served by this
// thread; the listener calls the host again from inside it, and is answered too. (One-way calls
// served on the library's thread: ovixctl_objects_test.cpp.)
TEST_F(Objects, ACallBackInsideACallIsAnsweredAndMayCallTheHostAgain) {
  const sp<Listener> listener(new Listener());
  listener->nested = service_;
  EXPECT_EQ(call(3, listener, 21), 42);
  EXPECT_EQ(listener->nestedAnswer, 0);  // the host's listeners: none subscribed
}

TEST_F(Objects, HandedBackAnObjectIsItselfAndSessionsLiveWhileHeld) {
  const sp<ovix::IBinder> mine(new Listener());
  Parcel request;
  Parcel reply;
  ASSERT_EQ(request.writeStrongBinder(mine), kOk);
  ASSERT_EQ(service_->sendTransaction(6, request, &reply), kOk);
  sp<ovix::IBinder> back;
  ASSERT_EQ(reply.readStrongBinder(&back), kOk);
  EXPECT_EQ(back, mine);

  // Each session is an object of the host's own, distinct, alive while this process holds it.
  std::vector<sp<ovix::IBinder>> sessions;
  for (int i = 0; i < 3; ++i) {
    Parcel none;
    Parcel made;
    ASSERT_EQ(service_->sendTransaction(5, none, &made), kOk);
    sp<ovix::IBinder> session;
    ASSERT_EQ(made.readStrongBinder(&session), kOk);
    Parcel number;
    ASSERT_EQ(session->sendTransaction(1, none, &number), kOk);
    EXPECT_EQ(number.readInt32(), i + 1);
    sessions.push_back(session);
  }
  EXPECT_EQ(call(7), 3);
  // A service's failure stands when its reply carries an object.
  EXPECT_EQ(service_->sendTransaction(8, Parcel(), &reply), ovix::kPermissionDenied);
  // Handed back to its host, a proxy arrives there as the host's own object.
  Parcel again;
  ASSERT_EQ(again.writeStrongBinder(sessions[0]), kOk);
  ASSERT_EQ(service_->sendTransaction(6, again, &reply), kOk);
  ASSERT_EQ(reply.readStrongBinder(&back), kOk);
  EXPECT_EQ(back, sessions[0]);
  sessions.pop_back();
  back.clear();
  reply.clear();  // a parcel holds the objects it carries
  again.clear();
  EXPECT_TRUE(eventually(7, 2));  // the release reached the host
  sessions.clear();
  EXPECT_TRUE(eventually(7, 0));
}

TEST_F(Objects, ASubscriberThatDiesIsDroppedAndAHostThatDiesIsToldToEveryHolder) {
  // Another process subscribes and is killed: the service's death notice drops its listener.
  const pid_t subscriber = start({binaryPath("ovix-test-objects-host"), "--subscribe"},
                                 platform_.env(), false);
  EXPECT_TRUE(eventually(4, 1));
  ::kill(subscriber, SIGKILL);
  waitFor(subscriber, 10);
  EXPECT_TRUE(eventually(4, 0));

  // The host is killed: the recipients of its service and of a session it gave are told once.
  Parcel none;
  Parcel made;
  ASSERT_EQ(service_->sendTransaction(5, none, &made), kOk);
  sp<ovix::IBinder> session;
  ASSERT_EQ(made.readStrongBinder(&session), kOk);
  const sp<Told> ofService(new Told());
  const sp<Told> ofSession(new Told());
  ASSERT_EQ(service_->watchDeath(ofService), kOk);
  ASSERT_EQ(session->watchDeath(ofSession), kOk);
  const sp<Told> unwatched(new Told());
  ASSERT_EQ(session->watchDeath(unwatched), kOk);
  EXPECT_EQ(session->unwatchDeath(unwatched), kOk);
  ::kill(host_, SIGKILL);
  EXPECT_TRUE(ofService->waitUntilTold());
  EXPECT_TRUE(ofSession->waitUntilTold());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ofService->told() + ofSession->told() + unwatched->told(), 2);
  EXPECT_EQ(session->sendTransaction(1, none, &made), ovix::kDeadObject);
  EXPECT_EQ(session->watchDeath(unwatched), ovix::kDeadObject);
}

}  // namespace
}  // namespace e2e
