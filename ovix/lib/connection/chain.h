// Chains of nested calls, and the threads that wait in them.
//
// A call made while this thread serves a call belongs to the chain of the call it serves; one made
// otherwise starts a chain of its own. On a connection of protocol version 4 every transaction
// carries its chain's token, so that a call that comes back to this process as part of a chain is
// served by the thread that waits for that chain's reply, wherever it comes from: a -> b -> a2
// completes, where a's thread would otherwise wait for itself (or for a pool with no thread left).
//
// A token is 64 random bits, made here for a chain this process starts, and a peer learns it only
// by being part of the chain. A call is given to a waiting thread only for a chain a thread of this
// process waits in; any other token, forged or replayed, names nothing here, and its call is
// served as any other. So a token buys its sender nothing it would not get as part of the chain.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include <sys/types.h>

#include <ovix/deadline.h>

#include "wake_event.h"

namespace ovix {

// How many calls one thread may serve inside its waits, nested, in a process: past it a call is
// answered kLimitExceeded, so that a peer calling back without end costs nobody's stack.
inline constexpr int kMaxNestedCalls = 16;

namespace chain {

// The chain of the call this thread serves now; 0 when it serves none.
uint64_t current();
// Calls this thread serves inside its own waits, nested.
int depth();

// The user of no caller: a thread that serves no call of another process.
inline constexpr uid_t kNoCaller = static_cast<uid_t>(-1);
// The user whose call this thread serves now (a host's), or kNoCaller.
uid_t caller();

// While it lives, this thread serves a call of `token` (0: of no chain), made by `caller`'s user.
// Nested: each takes the depth one further, and gives back the outer call's when it goes.
class Serving {
 public:
  explicit Serving(uint64_t token, uid_t caller = kNoCaller);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

 private:
  uint64_t outer_;
  uid_t outerCaller_;
};

// The token a call made now carries: the chain of the call this thread serves, or a new one when
// calls may come back to this process (servesCalls), else 0.
uint64_t forCall();
// This process serves calls (it hosts services, or has handed objects out): chains are worth
// making, and a thread that waits must hear of the calls of its chain. Once said, for good.
void servesCalls();
bool callsServed();

}  // namespace chain

// What a thread holds while it serves a call, and lets go of while the call waits for a reply
// (a host's object's turn: others may call the object meanwhile, as they could in a host of one
// thread). Taken back before the call goes on. Each Waiter::Waiting lets go of what the thread
// holds now, and takes it back as it goes.
class Holding {
 public:
  virtual ~Holding() = default;
  virtual void letGo() = 0;
  // May wait until what was let go of is free again.
  virtual void takeBack() = 0;
  static Holding* current();

  // While it lives, this thread holds `holding` (nested: the outer comes back).
  class Scope {
   public:
    explicit Scope(Holding* holding);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Holding* outer_;
  };
};

// A thread as it waits for a reply: woken when its reply has come, and given the calls of its
// chain that come meanwhile, to serve before it waits on.
class Waiter {
 public:
  // This thread's.
  static Waiter& mine();

  // While it lives, the calls of `token` that come are given to this thread (none for 0). Nested
  // waits of one chain on one thread are one.
  class Waiting {
   public:
    explicit Waiting(uint64_t token);
    // Takes back what the thread let go of.
    ~Waiting();
    // No call of the chain is given to this thread from now on. What was given already is the
    // thread's to serve before the Waiting goes: once it has taken back what it let go of (its
    // object's turn), a given call that never returned would hold that too.
    void close();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    uint64_t token_;
    bool registered_ = false;
    Holding* holding_;
  };

  // Gives `call` to the thread that waits in `token`'s chain: false when none does (then the call
  // is the caller's to serve). With `may`, only when it says yes of the user whose call that
  // thread serves (chain::caller() as its wait began).
  static bool give(uint64_t token, std::function<void()> call,
                   const std::function<bool(uid_t caller)>& may = nullptr);
  // Gives `call` to this waiter's thread, whatever it waits in.
  void give(std::function<void()> call);

  // From any thread: its reply has come, or something else it waits for.
  void wake();
  // Waits until woken since the last wait, or until `end`: true when woken.
  bool wait(const Deadline& end);
  // For a thread that waited in poll on descriptor(): takes the wake, as wait() does.
  void consume();
  // The calls given to it, to serve now, in the order they came.
  std::deque<std::function<void()>> given();
  // Readable while a wake is pending: for a thread that waits in poll.
  int descriptor();

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool pending_ = false;
  std::deque<std::function<void()>> given_;
  std::optional<WakeEvent> event_;  // made once the thread waits in poll
  bool polled_ = false;
};

// What a thread of a host's pool watches besides, while it waits for a reply: the host's poller,
// when no other thread of the pool waits on it, so that a pool all of whose threads wait still
// reads its connections (the calls of their chains among what comes, and their replies).
class Helping {
 public:
  virtual ~Helping() = default;
  // The poller's descriptor, for `waiter`'s thread to watch until finish(); -1 when another
  // thread watches it (then `waiter` is woken when this one should).
  virtual int start(Waiter& waiter) = 0;
  // The wait is over: reads what the poller has when `readable`, and lets the watch go.
  virtual void finish(Waiter& waiter, bool readable) = 0;

  // The host whose pool this thread serves, or null.
  static Helping* current();
  // Waits as waiter.wait(end) does, watching `helping`'s poller meanwhile when it is this
  // thread's to watch (with none, just waits).
  static void wait(Helping* helping, Waiter& waiter, const Deadline& end);

  // While it lives, this thread serves `helping`'s pool.
  class Scope {
   public:
    explicit Scope(Helping* helping);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Helping* outer_;
  };
};

}  // namespace ovix
