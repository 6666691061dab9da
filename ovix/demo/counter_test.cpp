#include "counter.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "demo.h"

namespace ovix::demo {
namespace {

// Hears what a counter tells it.
class Recorder : public ICounterListenerStub {
 public:
  status_t changed(int32_t total) override {
    heard.push_back(total);
    return kOk;
  }
  std::vector<int32_t> heard;
};

// A listener as a client's object looks to the counter in its host: it can be watched, its owner
// can die, and a call to it can fail. Calls that get through reach `recorder`.
class RemoteListener : public IBinder {
 public:
  status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                           uint32_t flags) override {
    ++calls;
    return answer != kOk ? answer : recorder->sendTransaction(code, data, reply, flags);
  }
  status_t watchDeath(const sp<DeathRecipient>& recipient) override {
    if (watch == kOk) watcher = recipient;
    return watch;
  }
  status_t unwatchDeath(const sp<DeathRecipient>& recipient) override {
    if (watcher == nullptr || watcher != recipient) return kNameNotFound;
    watcher.clear();
    return kOk;
  }
  // The owner's process ends: the library tells the recipient, once.
  void die() {
    const sp<DeathRecipient> told = std::move(watcher);
    told->objectDied(sp<IBinder>(this));
  }

  const sp<Recorder> recorder{new Recorder()};
  status_t watch = kOk;
  status_t answer = kOk;
  int calls = 0;
  sp<DeathRecipient> watcher;
};

struct Counter {
  ICounterProxy proxy{makeCounterService()};
  status_t add(int32_t amount) const { return proxy.add(amount, nullptr); }
};

// Every listener hears every change from the moment it listens until it stops or its owner goes,
// whichever way the counter learns of that.
TEST(DemoCounter, TellsEachListenerOfEveryChangeUntilItStopsOrItsOwnerIsGone) {
  Counter counter;
  const sp<Recorder> local(new Recorder());  // an object of this process: never watched
  const sp<RemoteListener> remote(new RemoteListener());
  const ICounterListenerProxy a{sp<IBinder>(local)}, b{sp<IBinder>(remote)};
  const struct {
    const char* what;
    std::function<status_t()> act;
    std::vector<int32_t> a, b;
  } steps[] = {
      {"a listens", [&] { return counter.proxy.listen(a); }, {}, {}},
      {"a listens again, and is told once", [&] { return counter.proxy.listen(a); }, {}, {}},
      {"add 5", [&] { return counter.add(5); }, {5}, {}},
      {"b listens", [&] { return counter.proxy.listen(b); }, {5}, {}},
      {"add -7", [&] { return counter.add(-7); }, {5, -2}, {-2}},
      {"reset", [&] { return counter.proxy.reset(nullptr); }, {5, -2, 0}, {-2, 0}},
      {"a stops", [&] { return counter.proxy.unlisten(a); }, {5, -2, 0}, {-2, 0}},
      {"add 1", [&] { return counter.add(1); }, {5, -2, 0}, {-2, 0, 1}},
      {"b's owner dies",
       [&] {
         remote->die();
         return kOk;
       },
       {5, -2, 0},
       {-2, 0, 1}},
      {"add 1", [&] { return counter.add(1); }, {5, -2, 0}, {-2, 0, 1}},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(step.act(), kOk) << step.what;
    EXPECT_EQ(local->heard, step.a) << step.what;
    EXPECT_EQ(remote->recorder->heard, step.b) << step.what;
  }
  EXPECT_EQ(remote->calls, 3);  // none after its death
  // A null listener is refused before the counter sees it.
  EXPECT_EQ(counter.proxy.listen(ICounterListenerProxy()), kBadValue);
}

// What watching a listener says decides whether it is listed; a listener found gone when it is
// told is dropped, and told nothing more.
TEST(DemoCounter, ListsOnlyListenersItCanWatchAndDropsOnesFoundDead) {
  const struct {
    const char* what;
    status_t watch;
    status_t answer;
    status_t listened;
    int calls;  // after three changes
  } cases[] = {
      {"watched", kOk, kOk, kOk, 3},
      {"of the counter's own process", kInvalidOperation, kOk, kOk, 3},
      {"gone already", kDeadObject, kOk, kOk, 0},
      {"past the bound of watches", kLimitExceeded, kOk, kLimitExceeded, 0},
      {"found dead when told", kOk, kDeadObject, kOk, 1},
      {"failing otherwise, kept", kOk, kTimedOut, kOk, 3},
  };
  for (const auto& c : cases) {
    const sp<RemoteListener> listener(new RemoteListener());
    listener->watch = c.watch;
    listener->answer = c.answer;
    {
      Counter counter;
      EXPECT_EQ(counter.proxy.listen(ICounterListenerProxy(listener)), c.listened) << c.what;
      for (int i = 0; i < 3; ++i) ASSERT_EQ(counter.add(1), kOk) << c.what;
      EXPECT_EQ(listener->calls, c.calls) << c.what;
    }
    // The counter gone, nothing of it is left watching (a watch holds the list that holds it).
    EXPECT_EQ(listener->watcher, nullptr) << c.what;
  }
}

}  // namespace
}  // namespace ovix::demo
