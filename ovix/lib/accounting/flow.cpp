#include "accounting/flow.h"

#include <algorithm>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace ovix {
namespace {

// What we sent on `fd` that its peer has not read yet: the kernel's count of our buffers in
// flight, which drops as the peer reads and when it closes. The kernel wakes a writer while it
// still holds one unit of that count for the buffer being freed, and gives it back just after:
// a waiter woken by the last take may see 1, and no wakeup follows. No message weighs less than
// a few hundred bytes, so anything below kNothing is nothing.
constexpr int kNothing = 64;
size_t unreadBytes(int fd) {
  int pending = 0;
  if (::ioctl(fd, SIOCOUTQ, &pending) != 0 || pending < kNothing) return 0;
  return static_cast<size_t>(pending);
}

}  // namespace

Flow::Flow(Poller& poller, Ledger& ledger, bool oneShot)
    : poller_(poller), ledger_(ledger), oneShot_(oneShot) {}

void Flow::rearm(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || !oneShot_) return;
  Entry& entry = it->second;
  entry.disarmed = false;
  if (!poller_.modify(entry.fd, id, entry.interest | EPOLLONESHOT)) failed_.push_back({id, errno});
}

bool Flow::open(uint64_t id, int fd, uid_t user) {
  Entry& entry = entries_[id];
  entry.fd = fd;
  entry.user = user;
  entry.interest = EPOLLIN;
  if (poller_.add(fd, id, entry.interest | (oneShot_ ? uint32_t{EPOLLONESHOT} : 0u))) return true;
  entries_.erase(id);
  return false;
}

void Flow::close(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  const uid_t user = it->second.user;
  poller_.remove(it->second.fd);
  if (auto holders = holders_.find(user); holders != holders_.end()) {
    holders->second.erase(id);
    if (holders->second.empty()) holders_.erase(holders);
  }
  if (auto waiting = waiting_.find(user); waiting != waiting_.end()) {
    std::erase(waiting->second, id);
    if (waiting->second.empty()) waiting_.erase(waiting);
  }
  entries_.erase(it);  // gives back its charge, and drops what was queued
  wakeIfUnderQuota(user);
}

void Flow::setVersion(uint64_t id, uint8_t version) {
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.version = version;
}

void Flow::setMostUntaken(uint64_t id, size_t most) {
  auto it = entries_.find(id);
  if (it != entries_.end()) it->second.mostUntaken = most > 0 ? most : 1;
}

void Flow::beginRequest(uint64_t id) {
  auto it = entries_.find(id);
  if (it != entries_.end()) ++it->second.unanswered;
}

void Flow::awaitReply(uint64_t id, int by) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  entry.awaited += by;
  if (by > 0 && entry.mode == Mode::kWaitingForRequests) {
    entry.mode = Mode::kReading;
    updateInterest(id, entry);
  }
}

void Flow::endRequest(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.unanswered == 0) return;
  Entry& entry = it->second;
  --entry.unanswered;
  // Below its bound again: read on (mayRead decides what else holds it back).
  if (entry.mode == Mode::kWaitingForRequests ||
      (entry.mode == Mode::kWaitingForTake && entry.mostUntaken > 1)) {
    entry.mode = Mode::kReading;
    updateInterest(id, entry);
  }
}

status_t Flow::send(uint64_t id, Outgoing frame, bool onlyWithinQuota) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return kDeadObject;
  Entry& entry = it->second;
  // A greeting is read by every version, so it is always written in the first to have one.
  frame.header.version =
      frame.header.kind == wire::FrameKind::kGreeting ? wire::kVersion3 : entry.version;
  if (entry.mode == Mode::kClosing) return kOk;  // cut off: nothing more goes
  if (frame.answer) {
    const size_t weight = weightOf(frame);
    const bool first = entry.held.empty();
    if (onlyWithinQuota) {
      const status_t charged = first ? ledger_.charge(&entry.held, entry.user, Slot::kBytes, weight)
                                     : entry.held.resize(entry.held.amount() + weight);
      if (charged != kOk) return kLimitExceeded;
    } else if (first) {
      // An answer is charged whatever the quota: its request was read within it.
      ledger_.chargeAnyway(&entry.held, entry.user, Slot::kBytes, weight);
    } else {
      entry.held.resizeAnyway(entry.held.amount() + weight);
    }
    if (first) holders_[entry.user].insert(id);
    ++entry.untaken;
  }
  entry.outbox.push(std::move(frame));
  status_t status = flush(id, entry);
  if (status == kWouldBlock) status = kOk;
  if (status == kOk) updateInterest(id, entry);
  return status;
}

status_t Flow::flush(uint64_t id, Entry& entry) {
  return entry.outbox.flush(entry.fd, [this, id](status_t why) {
    if (onLostDescriptor) onLostDescriptor(id, why);
  });
}

bool Flow::confirmTaken(uint64_t id, Entry& entry) {
  if (!entry.outbox.empty() || unreadBytes(entry.fd) > 0) return false;
  entry.untaken = 0;
  if (!entry.held.empty()) {
    entry.held.release();
    if (auto holders = holders_.find(entry.user); holders != holders_.end()) {
      holders->second.erase(id);
      if (holders->second.empty()) holders_.erase(holders);
    }
  }
  return true;
}

bool Flow::mayRead(uint64_t id, bool continuing) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  Entry& entry = it->second;
  if (entry.mode == Mode::kClosing) return false;
  if (continuing && !(gate && !gate(entry.user))) return true;
  // Below its bound of requests in flight a connection reads on; at it, only once enough of them
  // are answered and their answers taken. One answer in flight (a bound of 1) looks at the take
  // before every request.
  if (!continuing) {
    if (entry.unanswered >= entry.mostUntaken && entry.awaited == 0) {
      entry.mode = Mode::kWaitingForRequests;
      updateInterest(id, entry);
      return false;
    }
    const size_t unanswered = entry.awaited == 0 ? entry.unanswered : 0;
    const bool atBound = entry.mostUntaken <= 1 || unanswered + entry.untaken >= entry.mostUntaken;
    if (atBound && !confirmTaken(id, entry)) {
      entry.mode = Mode::kWaitingForTake;
      updateInterest(id, entry);
      return false;
    }
  }
  const bool gated = gate && !gate(entry.user);
  if (gated || (!continuing && !ledger_.fits(entry.user, Slot::kBytes, 1))) {
    if (!gated && !eager_.contains(entry.user)) sweep(entry.user);
    if (gated || !ledger_.fits(entry.user, Slot::kBytes, 1)) {
      // From now on every take of this user's is noticed as it happens, and wakes this one.
      eager_.insert(entry.user);
      if (auto holders = holders_.find(entry.user); holders != holders_.end()) {
        for (uint64_t holder : holders->second) updateInterest(holder, entries_.at(holder));
      }
      if (entry.mode != Mode::kWaitingForQuota) waiting_[entry.user].push_back(id);
      entry.mode = Mode::kWaitingForQuota;
      updateInterest(id, entry);
      return false;
    }
  }
  entry.mode = Mode::kReading;
  updateInterest(id, entry);
  return true;
}

void Flow::sweep(uid_t user) {
  auto holders = holders_.find(user);
  if (holders == holders_.end()) return;
  const std::vector<uint64_t> ids(holders->second.begin(), holders->second.end());
  for (uint64_t id : ids) confirmTaken(id, entries_.at(id));
}

void Flow::recheck() {
  // Every waiting connection tries again: one still held back waits again when it does.
  for (auto& [user, ids] : waiting_) {
    for (uint64_t id : ids) {
      auto it = entries_.find(id);
      if (it == entries_.end() || it->second.mode != Mode::kWaitingForQuota) continue;
      it->second.mode = Mode::kReading;
      updateInterest(id, it->second);
    }
  }
  waiting_.clear();
}

void Flow::wakeIfUnderQuota(uid_t user) {
  if (!ledger_.fits(user, Slot::kBytes, 1) || (gate && !gate(user))) return;
  eager_.erase(user);
  auto waiting = waiting_.find(user);
  if (waiting == waiting_.end()) return;
  const std::vector<uint64_t> ids = std::move(waiting->second);
  waiting_.erase(waiting);
  for (uint64_t id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.mode != Mode::kWaitingForQuota) continue;
    it->second.mode = Mode::kReading;
    updateInterest(id, it->second);  // level-triggered again: a request that waits is reported
  }
}

Flow::Next Flow::onEvent(uint64_t id, uint32_t events) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return Next::kWait;
  Entry& entry = it->second;
  // One shot: reported to this thread, it stays disarmed until rearm().
  entry.disarmed = oneShot_;
  if (events & EPOLLOUT || entry.mode == Mode::kClosing) {
    const status_t status = flush(id, entry);
    if (status != kOk && status != kWouldBlock) {
      return entry.mode == Mode::kReading ? Next::kRead : Next::kGone;
    }
  }
  switch (entry.mode) {
    case Mode::kClosing:
      return confirmTaken(id, entry) ? Next::kGone : Next::kWait;
    case Mode::kWaitingForTake:
      if (!confirmTaken(id, entry)) {
        return events & (EPOLLHUP | EPOLLERR) ? Next::kGone : Next::kWait;
      }
      entry.mode = Mode::kReading;
      updateInterest(id, entry);
      wakeIfUnderQuota(entry.user);
      return Next::kRead;
    case Mode::kWaitingForRequests:
      // Its requests end it (endRequest); meanwhile takes are noticed, and a hang-up ends it.
      if (events & (EPOLLHUP | EPOLLERR)) return Next::kGone;
      if (events & EPOLLOUT) confirmTaken(id, entry);
      return Next::kWait;
    case Mode::kWaitingForQuota:
      // A peer that hangs up while it waits is done with: what it asked waits for nobody, and
      // a hang-up is reported again and again while the connection stays.
      if (events & (EPOLLHUP | EPOLLERR)) return Next::kGone;
      if (events & EPOLLOUT && !entry.held.empty() && confirmTaken(id, entry)) {
        wakeIfUnderQuota(entry.user);
      }
      return Next::kWait;
    case Mode::kReading:
      if (events & EPOLLOUT && !entry.held.empty() && eager_.contains(entry.user) &&
          confirmTaken(id, entry)) {
        wakeIfUnderQuota(entry.user);
      }
      updateInterest(id, entry);
      // Edge-triggered, a request may have come with an event that said only EPOLLOUT.
      return (entry.interest & EPOLLET) || (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ? Next::kRead
                                                                                      : Next::kWait;
  }
  return Next::kWait;
}

size_t Flow::queued(uint64_t id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.outbox.size();
}

bool Flow::linger(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return true;
  Entry& entry = it->second;
  ::shutdown(entry.fd, SHUT_RDWR);  // the peer reads what it has, then the end
  entry.outbox.clear();
  if (auto waiting = waiting_.find(entry.user); waiting != waiting_.end()) {
    std::erase(waiting->second, id);
  }
  entry.mode = Mode::kClosing;
  if (unreadBytes(entry.fd) == 0) return true;
  updateInterest(id, entry);
  return false;
}

bool Flow::drained(uint64_t id) {
  auto it = entries_.find(id);
  return it == entries_.end() || confirmTaken(id, it->second);
}

void Flow::updateInterest(uint64_t id, Entry& entry) {
  // Watched for its take: an answer not yet taken whose user is at the quota, or a connection
  // that waits for one. Edge-triggered, since a socket with room is ready all the time.
  const bool watchTake = !entry.outbox.empty() || entry.mode == Mode::kWaitingForTake ||
                         entry.mode == Mode::kClosing ||
                         (!entry.held.empty() && eager_.contains(entry.user));
  uint32_t interest = 0;
  if (entry.mode == Mode::kReading) interest |= EPOLLIN;
  if (watchTake) interest |= EPOLLOUT | EPOLLET;
  // One shot, the thread an event was reported to arms it again as it leaves (rearm), with what it
  // wants then: armed sooner, its next event would go to another thread, only to wait for this
  // one's lock.
  if (entry.disarmed) {
    entry.interest = interest;
    return;
  }
  if (interest == entry.interest) return;
  // Were the change lost, the connection would wait for an event that never comes: it is
  // reported instead (takeFailed), and the interest kept as the kernel has it.
  if (!poller_.modify(entry.fd, id, interest | (oneShot_ ? uint32_t{EPOLLONESHOT} : 0u))) {
    failed_.push_back({id, errno});
    return;
  }
  entry.interest = interest;
}

}  // namespace ovix
