// The two-way calls one thread of a host has made to its clients' objects and waits for, the
// latest on top: while it waits, the thread serves the calls of its chain that come back (a
// client calling back, say), and a call one of those makes waits on top of it: the one under
// cannot return before it.
//
// So waits are bounded: kMaxNestedCalls on one thread, and of other users than root and the host's
// own, kMostWaitsPerUser for one user and kMostWaitsOfUsers together, the rest being theirs alone.
// And only root's and the host's own waits are kept from being held: another user's wait on top of
// one of theirs ends by that one's limit, and soon once that one has its reply.
#pragma once

#include <cstddef>
#include <vector>

#include <ovix/deadline.h>

#include "connection/chain.h"
#include "wire/frame.h"

namespace ovix {

// A two-way call to a client's object, waiting on the serving thread's stack.
struct Wait {
  uint32_t id = 0;  // version 4: the call's, which its reply carries
  Waiter* waiter = nullptr;  // its thread, woken when its reply comes
  uint32_t handle = 0;
  uint32_t code = 0;
  uid_t user = 0;  // the client's
  uid_t caller = chain::kNoCaller;  // whose call the waiting thread serves
  Deadline end;
  bool done = false;
  Deadline grace;  // once done: how long a wait on top of it may still go on
  wire::Frame reply;
};

class WaitStack {
 public:
  // How long another user's wait may go on once a wait of root's (or the host's own user's) under
  // it has its reply: root's call is kept from returning only that long by it.
  static constexpr int kGraceOverAnsweredMs = 100;
  static constexpr size_t kMostWaitsPerUser = 4;
  static constexpr size_t kMostWaitsOfUsers = 12;

  // This thread's; root and the user `self` are privileged.
  static WaitStack& mine(uid_t self);
  explicit WaitStack(uid_t self) : self_(self) {}

  // Whether a wait for `user`'s client may start now.
  bool roomFor(uid_t user) const;
  // When the latest wait must end: its own limit; for another user's, no later than a wait of
  // root's under it, and soon once that one has its reply.
  Deadline endOfLatest() const;
  void push(Wait* wait) { stack_.push_back(wait); }
  void pop() { stack_.pop_back(); }
  // `wait` has its reply in `reply`: its thread is woken.
  static void answer(Wait& wait, wire::Frame reply);

 private:
  bool isPrivileged(uid_t user) const { return user == 0 || user == self_; }

  uid_t self_;
  std::vector<Wait*> stack_;  // the latest last
};

}  // namespace ovix
