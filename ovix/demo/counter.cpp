#include "counter.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "demo.h"

namespace ovix::demo {
namespace {

// Wraps like the int32 it is, rather than overflowing.
int32_t wrappingAdd(int32_t total, int32_t amount) {
  return static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(amount));
}

// Whom a counter tells of its changes. A listener whose owner is gone is dropped: its death
// notice says so, or a call to it that fails with DEAD_OBJECT does, whichever comes first. Death
// notices come on a thread of the library while the host serves calls, so the list has a lock;
// no call is made under it (a listener in this process would be called right there, and could
// call back).
class Listeners : public DeathRecipient {
 public:
  status_t add(const ICounterListenerProxy& listener) {
    // Watched and listed under the lock, so that a death told meanwhile waits for the listener to
    // be listed, and finds it. (A recipient is never told while the library holds a lock.)
    const std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) return kOk;
    // An object of this process cannot be watched, and needs no watching: it lives as long as it
    // is listed.
    const status_t watched = listener.binder()->watchDeath(sp<DeathRecipient>(this));
    if (watched == kDeadObject) return kOk;  // gone already: there is nobody to tell
    if (watched != kOk && watched != kInvalidOperation) return watched;
    listeners_.push_back(listener);
    return kOk;
  }

  void remove(const ICounterListenerProxy& listener) {
    if (!drop(listener.binder())) return;
    discard(listener.binder()->unwatchDeath(sp<DeathRecipient>(this)),
            "a listener of this process was never watched, and one told of its death is no more");
  }

  // One-way calls: a listener that does not read costs its own connection, never the counter.
  void tell(int32_t total) {
    std::vector<ICounterListenerProxy> now;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      now = listeners_;
    }
    for (const ICounterListenerProxy& listener : now) {
      if (listener.changed(total) == kDeadObject) remove(listener);
    }
  }

  // Lets go of every listener, and of their watches, which hold this list.
  void clear() {
    std::vector<ICounterListenerProxy> all;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      all.swap(listeners_);
    }
    for (const ICounterListenerProxy& listener : all) {
      discard(listener.binder()->unwatchDeath(sp<DeathRecipient>(this)),
              "the counter is going: whether the listener was still watched does not matter");
    }
  }

  void objectDied(const sp<IBinder>& who) override { drop(who); }

 private:
  bool drop(const sp<IBinder>& binder) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::erase(listeners_, ICounterListenerProxy(binder)) != 0;
  }

  std::mutex mutex_;
  std::vector<ICounterListenerProxy> listeners_;
};

// A counter of one client's own: nobody else has a reference to it, and the host runs its calls
// one at a time.
class CounterSession : public ICounterSessionStub {
 public:
  status_t add(int32_t amount, int32_t* total) override {
    total_ = wrappingAdd(total_, amount);
    return get(total);
  }
  status_t get(int32_t* total) override {
    *total = total_;
    return kOk;
  }

 private:
  int32_t total_ = 0;
};

class CounterService : public ICounterStub {
 public:
  ~CounterService() override { listeners_->clear(); }

  status_t add(int32_t amount, int32_t* total) override {
    total_ = wrappingAdd(total_, amount);
    listeners_->tell(total_);
    answerWaiting();
    return get(total);
  }
  status_t get(int32_t* total) override {
    *total = total_;
    return kOk;
  }
  status_t reset(int32_t* total) override {
    total_ = 0;
    listeners_->tell(total_);
    return get(total);
  }
  status_t waitFor(CallContext& context, int32_t atLeast, int32_t* total) override {
    if (total_ >= atLeast) return get(total);
    // Those whose callers gave up or went are let go of first: nobody waits for them.
    std::erase_if(waiting_, [](const Waiting& waiting) { return waiting.answer.cancelled(); });
    WaitForAnswer answer(context.keep());
    if (!answer) return kLimitExceeded;  // the caller's user keeps as many waiting as it may
    waiting_.push_back({atLeast, std::move(answer)});
    return kOk;
  }
  status_t listen(const ICounterListenerProxy& listener) override {
    return listeners_->add(listener);
  }
  status_t unlisten(const ICounterListenerProxy& listener) override {
    listeners_->remove(listener);
    return kOk;
  }
  status_t openSession(ICounterSessionProxy* session) override {
    *session = ICounterSessionProxy(sp<IBinder>(new CounterSession()));
    return kOk;
  }

 private:
  // The calls of waitFor kept until the total gets there.
  struct Waiting {
    int32_t atLeast;
    WaitForAnswer answer;
  };

  void answerWaiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (total_ < it->atLeast) {
        ++it;
        continue;
      }
      discard(it->answer.answer(total_), "a caller that went has nobody to tell");
      it = waiting_.erase(it);
    }
  }

  int32_t total_ = 0;  // the host runs one call of this object at a time
  std::vector<Waiting> waiting_;
  const sp<Listeners> listeners_{new Listeners()};
};

}  // namespace

sp<IBinder> makeCounterService() {
  return sp<IBinder>(new CounterService());
}

}  // namespace ovix::demo
