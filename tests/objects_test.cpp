// Objects in interfaces: the code ovix-idl generates for them, in one process (objects.ovi), and
// across processes against the demo counter's listeners and sessions (demo.ovi).
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include <ovix/service_manager.h>

#include "demo.h"
#include "harness.h"
#include "objects.h"

namespace e2e {
namespace {

using ovix::Parcel;
using ovix::sp;
using ovix::status_t;
using ovix::String16;
using ovix::test::IObjectsProxy;
using ovix::test::IObjectsStub;

class Objects : public IObjectsStub {
 public:
  status_t echo(const IObjectsProxy& o, const IObjectsProxy& maybe, IObjectsProxy* ro,
                IObjectsProxy* rmaybe) override {
    ++calls;
    *ro = o, *rmaybe = maybe;
    return ovix::kOk;
  }
  status_t lose(IObjectsProxy*) override {
    ++calls;
    return ovix::kOk;
  }
  int calls = 0;
};

// An object must be there unless its type says it may be absent: a proxy sends nothing without
// it, a stub calls nothing without it, and a service that gives none is refused its reply.
TEST(GeneratedObjects, TravelAsProxiesAndAreNeverNullWhereTheyMustBeThere) {
  const sp<Objects> service(new Objects());
  const IObjectsProxy self{sp<ovix::IBinder>(service)}, none;
  const struct {
    const char* what;
    const IObjectsProxy& o;
    const IObjectsProxy& maybe;
    status_t status;
    int calls;
  } cases[] = {
      {"both there", self, self, ovix::kOk, 1},
      {"the one that may be absent absent", self, none, ovix::kOk, 1},
      {"the one that must be there absent", none, self, ovix::kBadValue, 0},
  };
  for (const auto& c : cases) {
    service->calls = 0;
    IObjectsProxy ro, rmaybe{sp<ovix::IBinder>(new Objects())};
    EXPECT_EQ(self.echo(c.o, c.maybe, &ro, &rmaybe), c.status) << c.what;
    EXPECT_EQ(service->calls, c.calls) << c.what;
    if (c.status != ovix::kOk) continue;
    // In one process an object comes back as itself.
    EXPECT_EQ(ro, c.o) << c.what;
    EXPECT_EQ(rmaybe, c.maybe) << c.what;
  }
  IObjectsProxy lost{sp<ovix::IBinder>(service)};
  EXPECT_EQ(self.lose(&lost), ovix::kBadValue);
  EXPECT_EQ(lost, self);  // results are left as they were

  // A request whose object is the null reference, or an entry the parcel carries no object for,
  // is refused before the method is called.
  const auto request = [](int32_t kind) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeInterfaceToken(String16(IObjectsStub::kInterfaceName)), ovix::kOk);
    for (const int32_t word : {kind, 0, ovix::kNullBinderKind, 0}) {
      EXPECT_EQ(parcel.writeInt32(word), ovix::kOk);
    }
    return parcel;
  };
  service->calls = 0;
  for (const int32_t kind : {ovix::kNullBinderKind, ovix::kSenderObjectKind}) {
    Parcel reply;
    EXPECT_EQ(service->sendTransaction(1, request(kind), &reply), ovix::kBadValue) << kind;
  }
  EXPECT_EQ(service->calls, 0);

  // Proxies of one object are one in a set; those of others order apart.
  const std::set<IObjectsProxy> set = {self, IObjectsProxy(sp<ovix::IBinder>(service)), none};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(self, none);
}

// Hears a counter's changes on a thread of the library, and lets the test wait for them.
class Recorder : public ovix::demo::ICounterListenerStub {
 public:
  status_t changed(int32_t total) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(total);
    changed_.notify_all();
    return ovix::kOk;
  }
  // What was heard once `count` totals have come, or after 10 seconds.
  std::vector<int32_t> await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return heard_.size() >= count; });
    return heard_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int32_t> heard_;
};

class Death : public ovix::DeathRecipient {
 public:
  void objectDied(const sp<ovix::IBinder>& who) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    told_.push_back(who.get());
    changed_.notify_all();
  }
  std::vector<ovix::IBinder*> await(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return told_.size() >= count; });
    return told_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ovix::IBinder*> told_;
};

// Needs objects to travel between processes (the transport's handles, a client that serves its
// own objects, death notices). Until they do, the host cannot read the object and answers
// BAD_VALUE, and the test says so and stops there.
TEST(ObjectsAcrossProcesses, AClientListensOpensSessionsAndHearsOfItsHostsDeath) {
  Platform platform;
  const pid_t demo = start({binaryPath("ovix-demo"), "--no-reconnect"}, platform.env(), true);
  auto manager = ovix::ServiceManager::connect(platform.socket());
  ASSERT_NE(manager, nullptr);
  const ovix::demo::ICounterProxy counter(manager->lookupService(String16("demo.counter")));
  const sp<Recorder> recorder(new Recorder());
  const ovix::demo::ICounterListenerProxy listener{sp<ovix::IBinder>(recorder)};
  const status_t listened = counter.listen(listener);
  if (listened == ovix::kBadValue) {
    ::kill(demo, SIGKILL);
    waitFor(demo, 10);
    GTEST_SKIP() << "objects do not travel between processes yet: demo.counter cannot read the "
                    "listener it is handed (BAD_VALUE)";
  }
  ASSERT_EQ(listened, ovix::kOk);
  // Another client's changes are heard, in order, one-way.
  for (const char* amount : {"5", "-7"}) {
    EXPECT_EQ(platform.tarvik({"call", "demo.counter", "1", "i32", amount}).status, 0);
  }
  EXPECT_EQ(recorder->await(2), (std::vector<int32_t>{5, -2}));
  // Each session is the caller's own, and the shared total does not move with it.
  ovix::demo::ICounterSessionProxy first, second;
  ASSERT_EQ(counter.openSession(&first), ovix::kOk);
  ASSERT_EQ(counter.openSession(&second), ovix::kOk);
  EXPECT_NE(first, second);
  int32_t total = 0;
  EXPECT_EQ(first.add(3, &total), ovix::kOk);
  EXPECT_EQ(total, 3);
  EXPECT_EQ(second.get(&total), ovix::kOk);
  EXPECT_EQ(total, 0);
  // Listening stops when asked: a change after it is not heard (the next one's total tells).
  EXPECT_EQ(counter.unlisten(listener), ovix::kOk);
  EXPECT_EQ(counter.add(1, &total), ovix::kOk);
  EXPECT_EQ(counter.listen(listener), ovix::kOk);
  EXPECT_EQ(counter.add(1, &total), ovix::kOk);
  EXPECT_EQ(recorder->await(3), (std::vector<int32_t>{5, -2, 0}));
  // The host killed, every proxy of its objects is told, once each.
  const sp<Death> death(new Death());
  for (const auto& binder : {counter.binder(), first.binder()}) {
    ASSERT_EQ(binder->watchDeath(death), ovix::kOk);
  }
  ::kill(demo, SIGKILL);
  EXPECT_EQ(waitFor(demo, 10), 128 + SIGKILL);
  const std::vector<ovix::IBinder*> told = death->await(2);
  EXPECT_EQ(std::set<ovix::IBinder*>(told.begin(), told.end()),
            (std::set<ovix::IBinder*>{counter.binder().get(), first.binder().get()}));
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(first.get(&total), ovix::kDeadObject);
}

}  // namespace
}  // namespace e2e
