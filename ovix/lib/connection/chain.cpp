/*
 * Keeps each thread's chain state (token, depth, caller, Holding, Helping), makes chain tokens,
 * and keeps a process-wide registry from token to the Waiter of the thread that waits in that
 * chain. Serving and the Scope classes save the outer thread-local on entry and restore it on
 * exit, so they nest. A Waiting lets go of the thread's Holding and records its Waiter under the
 * token; Waiter::give(token, ...) looks the token up and queues the call on that Waiter, which
 * wakes the thread through its condition variable, or through its WakeEvent once the thread has
 * asked for a descriptor.
 */
#include "connection/chain.h"

#include <atomic>
#include <unordered_map>

#include <poll.h>
#include <sys/random.h>

#include "wire/socket.h"

namespace ovix {
namespace chain {
namespace {

// 0 means no chain, so mint never hands it out.
thread_local uint64_t tChain = 0;
thread_local int tDepth = 0;
thread_local uid_t tCaller = kNoCaller;
thread_local Holding* tHolding = nullptr;
thread_local Helping* tHelping = nullptr;
std::atomic<bool> gServes{false};

// Tokens come from the kernel's random source, a page at a time.
uint64_t mint() {
  static std::mutex mutex;
  static uint64_t pool[512];
  static size_t left = 0;
  std::lock_guard lock(mutex);
  for (;;) {
    if (left == 0) {
      size_t got = 0;
      // getrandom may return fewer bytes than asked; the loop goes on until all 512 words are
      // filled.
      while (got < sizeof pool) {
        const ssize_t n =
            ::getrandom(reinterpret_cast<char*>(pool) + got, sizeof pool - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
      }
      left = 512;
    }
    const uint64_t token = pool[--left];
    // A zero word would mean no chain: it is skipped and the next one drawn.
    if (token != 0) return token;
  }
}

}  // namespace

uint64_t current() {
  return tChain;
}

int depth() {
  return tDepth;
}

uid_t caller() {
  return tCaller;
}

Serving::Serving(uint64_t token, uid_t caller) : outer_(tChain), outerCaller_(tCaller) {
  tChain = token;
  tCaller = caller;
  ++tDepth;
}

Serving::~Serving() {
  tChain = outer_;
  tCaller = outerCaller_;
  --tDepth;
}

uint64_t forCall() {
  if (tChain != 0) return tChain;
  // Outside a served call a token is worth making only once calls may come back here; otherwise 0.
  return gServes.load(std::memory_order_relaxed) ? mint() : 0;
}

void servesCalls() {
  gServes.store(true, std::memory_order_relaxed);
}

bool callsServed() {
  return gServes.load(std::memory_order_relaxed);
}

}  // namespace chain

namespace {

// The chains a thread of this process waits in, and which thread.
struct Registry {
  struct Entry {
    Waiter* waiter;
    int waits;
    uid_t caller;  // whose call the thread served as it began to wait
  };
  std::mutex mutex;
  std::unordered_map<uint64_t, Entry> chains;
};

Registry& registry() {
  static Registry* shared = new Registry();  // never destroyed: threads may wait at exit
  return *shared;
}

}  // namespace

Holding* Holding::current() {
  return chain::tHolding;
}

Holding::Scope::Scope(Holding* holding) : outer_(chain::tHolding) {
  chain::tHolding = holding;
}

Holding::Scope::~Scope() {
  chain::tHolding = outer_;
}

Helping* Helping::current() {
  return chain::tHelping;
}

Helping::Scope::Scope(Helping* helping) : outer_(chain::tHelping) {
  chain::tHelping = helping;
}

Helping::Scope::~Scope() {
  chain::tHelping = outer_;
}

void Helping::wait(Helping* helping, Waiter& waiter, const Deadline& end) {
  if (!helping) {
    waiter.wait(end);
    return;
  }
  // -1: another thread watches the poller and will wake this waiter, so a plain wait serves.
  const int poller = helping->start(waiter);
  bool readable = false;
  if (poller < 0) {
    waiter.wait(end);
  } else {
    pollfd ready[2] = {{poller, POLLIN, 0}, {waiter.descriptor(), POLLIN, 0}};
    const int polled =
        retryOnEintr([&] { return ::poll(ready, 2, end.isSet() ? end.leftMs() : -1); });
    // Only the poller's readiness makes finish read it; the waiter's own wake is taken here so a
    // later wait does not see it again.
    readable = polled > 0 && ready[0].revents;
    if (polled > 0 && ready[1].revents) waiter.consume();
  }
  // Reached on every path with a helping, so the watch taken by start is always let go of.
  helping->finish(waiter, readable);
}

Waiter& Waiter::mine() {
  thread_local Waiter waiter;
  return waiter;
}

Waiter::Waiting::Waiting(uint64_t token) : token_(token), holding_(Holding::current()) {
  // Others may have what this thread holds while it waits; what it serves meanwhile holds what
  // it takes itself, not this.
  if (holding_) {
    holding_->letGo();
    // Calls served during this wait take their own holding, so they must not let go of this one
    // again.
    chain::tHolding = nullptr;
  }
  if (token == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // try_emplace keeps an entry that already exists, with the waiter and caller of the wait that
  // made it.
  auto [it, fresh] =
      r.chains.try_emplace(token, Registry::Entry{&Waiter::mine(), 0, chain::caller()});
  // Another thread of this process waits in the chain already (it fanned out): its calls go there.
  if (it->second.waiter != &Waiter::mine()) return;
  // Nested waits of one chain on this thread share one entry, counted; the entry goes when the
  // count falls to 0 in close.
  ++it->second.waits;
  registered_ = true;
}

void Waiter::Waiting::close() {
  if (!registered_) return;
  registered_ = false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.chains.find(token_);
  if (it != r.chains.end() && --it->second.waits == 0) r.chains.erase(it);
}

Waiter::Waiting::~Waiting() {
  close();
  if (holding_) {
    chain::tHolding = holding_;
    holding_->takeBack();
  }
}

bool Waiter::give(uint64_t token, std::function<void()> call,
                  const std::function<bool(uid_t caller)>& may) {
  if (token == 0) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.chains.find(token);
  // `may` judges the caller recorded when the chain's first wait began, not the current one.
  if (it == r.chains.end() || (may && !may(it->second.caller))) return false;
  // Done under the registry lock, so the entry and its waiter cannot go in between.
  it->second.waiter->give(std::move(call));
  return true;
}

void Waiter::give(std::function<void()> call) {
  {
    std::lock_guard lock(mutex_);
    given_.push_back(std::move(call));
  }
  wake();
}

void Waiter::wake() {
  bool polled;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    // Read under the lock with pending_, so a thread that starts polling concurrently either sees
    // pending_ or is told through the event.
    polled = polled_;
  }
  woken_.notify_one();
  if (polled) event_->wake();
}

bool Waiter::wait(const Deadline& end) {
  std::unique_lock lock(mutex_);
  if (end.isSet()) {
    // Returns at the deadline even without a wake; the result then says false.
    woken_.wait_for(lock, std::chrono::milliseconds(end.leftMs()), [&] { return pending_; });
  } else {
    woken_.wait(lock, [&] { return pending_; });
  }
  const bool woken = pending_;
  pending_ = false;
  // A wake taken here must no longer make the descriptor readable.
  if (polled_) event_->clear();
  return woken;
}

void Waiter::consume() {
  std::lock_guard lock(mutex_);
  pending_ = false;
  if (polled_) event_->clear();
}

std::deque<std::function<void()>> Waiter::given() {
  std::lock_guard lock(mutex_);
  return std::exchange(given_, {});
}

int Waiter::descriptor() {
  std::lock_guard lock(mutex_);
  if (!event_) event_.emplace();
  // A wake that came before the thread began polling would be missed by poll: the event is raised
  // for it now.
  if (!polled_ && pending_) event_->wake();
  polled_ = true;
  return event_->fd();
}

}  // namespace ovix
