#include "host/wait_stack.h"

#include "connection/chain.h"

namespace ovix {

WaitStack& WaitStack::mine(uid_t self) {
  thread_local WaitStack stack(self);
  return stack;
}

bool WaitStack::roomFor(uid_t user) const {
  if (stack_.size() >= static_cast<size_t>(kMaxNestedCalls)) return false;
  if (isPrivileged(user)) return true;
  size_t ofUser = 0;
  size_t ofUsers = 0;
  for (const Wait* wait : stack_) {
    if (wait->user == user) ++ofUser;
    if (!isPrivileged(wait->user)) ++ofUsers;
  }
  return ofUser < kMostWaitsPerUser && ofUsers < kMostWaitsOfUsers;
}

Deadline WaitStack::endOfLatest() const {
  // Waits of other users hold each other up to their own limits, and never shorten a wait on top
  // (that would let a user cut off whoever's call lands on its own).
  const Wait& latest = *stack_.back();
  Deadline end = latest.end;
  if (isPrivileged(latest.user)) return end;
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    const Wait& under = *stack_[i];
    if (isPrivileged(under.user)) end = end.earliest(under.done ? under.grace : under.end);
  }
  return end;
}

void WaitStack::answer(Wait& wait, wire::Frame reply) {
  wait.reply = std::move(reply);
  wait.done = true;
  wait.grace = Deadline::in(kGraceOverAnsweredMs);
  wait.waiter->wake();
}

}  // namespace ovix
