/*
 * Decides which of the calls a host has read its threads run next. add() queues a call in its lane
 * (one connection, one object), and offer() puts a lane with a call that may start into its
 * object's ring. makeReady() wakes threads waiting in enter() first, then lists an object with
 * room in ready_. next() walks a ready object's ring in turn, parks lanes whose user may not run,
 * and charges the call's thread. done() gives that back, offers the lane again and unparks lanes
 * that the freed thread or share lets run.
 */
#include "host/scheduler.h"

#include <algorithm>

namespace ovix {

Scheduler::Scheduler(uid_t self, Shares shares)
    : ledger_(self, {{Slot::kThreads, {shares.perUser, Exempt::kPrivileged}}}), shares_(shares) {}

void Scheduler::setShares(Shares shares) {
  shares_ = shares;
  ledger_.setMost(Slot::kThreads, shares.perUser);
}

// With shares {16, 4, 12}, a user with 4 running calls waits even while threads are free; a
// privileged user runs while fewer than 16 run in all, even when other users hold all 12.
bool Scheduler::userMayRun(uid_t user) const {
  if (running_ >= shares_.threads) return false;
  if (ledger_.isPrivileged(user)) return true;
  return ledger_.fits(user, Slot::kThreads, 1) && runningOfUsers_ < shares_.ofUsers;
}

void Scheduler::add(const Call& call) {
  const LaneKey key{call.connection, call.object};
  Lane& lane = lanes_[key];
  lane.calls.push_back(call);
  ++waiting_;
  // Only the first call of an idle lane offers it: a lane with calls already waiting is in the
  // ring or parked, and one with a one-way call running is offered again by done().
  if (lane.calls.size() == 1 && lane.runningOneWay == 0) offer(key, lane);
}

void Scheduler::offer(const LaneKey& key, Lane& lane) {
  // inRing stays set while parked, so a parked lane is never added to its ring a second time.
  if (lane.inRing || lane.calls.empty() || lane.runningOneWay > 0) return;
  lane.inRing = true;
  Object& object = objects_[key.second];
  object.ring.push_back(key);
  makeReady(key.second, object);
}

bool Scheduler::enter(const void* id, Turn* turn) {
  Object& object = objects_[id];
  // Entering at once only when no thread waits keeps the entering queue's order; a given call
  // gives way to the ring if a given call had the object last.
  if (hasRoom(object) && object.entering.empty() && !ringFirst(object, *turn)) {
    ++object.running;
    if (turn->given) object.ringsTurn = true;
    return true;
  }
  // A given turn queues at the back; one taking back its turn goes ahead of every given one,
  // behind others taking back.
  if (turn->given) {
    object.entering.push_back(turn);
  } else {
    const auto firstGiven = std::find_if(object.entering.begin(), object.entering.end(),
                                         [](const Turn* other) { return other->given; });
    object.entering.insert(firstGiven, turn);
  }
  return false;
}

bool Scheduler::ringFirst(const Object& object, const Turn& turn) const {
  return turn.given && object.ringsTurn && !object.ring.empty();
}

void Scheduler::leave(const void* id) {
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  Object& object = it->second;
  --object.running;
  makeReady(id, object);
}

void Scheduler::makeReady(const void* id, Object& object) {
  // Threads that wait for its turn have it first.
  while (!object.entering.empty() && hasRoom(object) && !ringFirst(object, *object.entering.front())) {
    Turn* turn = object.entering.front();
    object.entering.pop_front();
    ++object.running;
    if (turn->given) object.ringsTurn = true;
    turn->granted = true;
    turn->waiter->wake();
  }
  // ready is cleared only by next(), so an object is in ready_ once at most.
  if (object.ready || object.ring.empty() || !hasRoom(object)) return;
  object.ready = true;
  ready_.push_back(id);
}

std::optional<Scheduler::Call> Scheduler::next() {
  while (!ready_.empty()) {
    const void* id = ready_.front();
    ready_.pop_front();
    auto found = objects_.find(id);
    // done() may have erased the object, leaving its entry here behind.
    if (found == objects_.end()) continue;
    Object& object = found->second;
    object.ready = false;
    // Each lane of the object once at most: one whose user is at its share is parked, and
    // offered again when the share frees.
    for (size_t tries = object.ring.size(); tries > 0 && hasRoom(object); --tries) {
      const LaneKey key = object.ring.front();
      object.ring.pop_front();
      Lane& lane = lanes_.at(key);
      lane.inRing = false;
      const Call call = lane.calls.front();
      if (!userMayRun(call.user)) {
        lane.inRing = lane.parked = true;
        // A lane is parked for the first limit that stops it (the pool, then its user's share,
        // then all users' share), so it is offered again when that limit frees.
        if (running_ >= shares_.threads) {
          parkedForPool_.push_back(key);
        } else if (!ledger_.fits(call.user, Slot::kThreads, 1)) {
          parkedForUser_[call.user].push_back(key);
        } else {
          parkedForUsers_.push_back(key);
        }
        continue;
      }
      lane.calls.pop_front();
      --waiting_;
      // While this is above zero offer() refuses the lane, so its next call waits for done().
      if (call.oneWay) ++lane.runningOneWay;
      ++object.running;
      object.ringsTurn = false;
      ++running_;
      if (!ledger_.isPrivileged(call.user)) ++runningOfUsers_;
      ledger_.chargeAnyway(&charges_[call.ticket], call.user, Slot::kThreads, 1);
      offer(key, lane);  // its next call, behind the others' lanes
      makeReady(id, object);
      return call;
    }
    makeReady(id, object);
  }
  return std::nullopt;
}

void Scheduler::unpark(std::deque<LaneKey>* parked) {
  // One lane for the one thread freed; a lane whose object has no room now waits in its ring,
  // no longer parked, so that the next to be offered may run.
  while (!parked->empty()) {
    const LaneKey key = parked->front();
    parked->pop_front();
    auto it = lanes_.find(key);
    // Keys left by forget() or by a lane offered again already are skipped.
    if (it == lanes_.end() || !it->second.parked) continue;
    Lane& lane = it->second;
    lane.parked = lane.inRing = false;
    offer(key, lane);
    // A lane whose object is still busy waits in its ring, so the next parked lane is tried for
    // the freed thread.
    if (hasRoom(objects_[key.second])) return;
  }
}

void Scheduler::done(const Call& call) {
  const LaneKey key{call.connection, call.object};
  charges_.erase(call.ticket);
  --running_;
  const bool other = !ledger_.isPrivileged(call.user);
  if (other) --runningOfUsers_;
  Object& object = objects_.at(call.object);
  --object.running;
  if (auto it = lanes_.find(key); it != lanes_.end()) {
    Lane& lane = it->second;
    if (call.oneWay) --lane.runningOneWay;
    offer(key, lane);
  }
  makeReady(call.object, object);
  // A thread is always freed; only a call of a non-privileged user also frees its user's share and
  // all users' share.
  unpark(&parkedForPool_);
  if (other) {
    if (auto parked = parkedForUser_.find(call.user); parked != parkedForUser_.end()) {
      unpark(&parked->second);
      if (parked->second.empty()) parkedForUser_.erase(parked);
    }
    unpark(&parkedForUsers_);
  }
  forgetLaneIfIdle(key);
  // An object stays while a thread waits to enter, it is listed in ready_ or atOnce is set, so
  // none of these is lost.
  if (object.running == 0 && object.ring.empty() && object.entering.empty() && !object.atOnce &&
      !object.ready) {
    objects_.erase(call.object);
  }
}

void Scheduler::forgetLaneIfIdle(const LaneKey& key) {
  auto it = lanes_.find(key);
  if (it != lanes_.end() && it->second.calls.empty() && it->second.runningOneWay == 0 &&
      !it->second.inRing) {
    lanes_.erase(it);
  }
}

void Scheduler::setAtOnce(const void* id, bool atOnce) {
  Object& object = objects_[id];
  object.atOnce = atOnce;
  makeReady(id, object);
}

std::vector<uint64_t> Scheduler::forget(uint64_t connection) {
  std::vector<uint64_t> tickets;
  // Lanes sort by connection first, so this connection's lanes follow each other from here.
  auto it = lanes_.lower_bound(LaneKey{connection, nullptr});
  while (it != lanes_.end() && it->first.first == connection) {
    Lane& lane = it->second;
    for (const Call& call : lane.calls) tickets.push_back(call.ticket);
    waiting_ -= lane.calls.size();
    lane.calls.clear();
    // Out of every ring and parked list it is in: those skip a lane with no calls.
    if (lane.inRing && !lane.parked) {
      auto& ring = objects_[it->first.second].ring;
      std::erase(ring, it->first);
    }
    lane.inRing = lane.parked = false;
    // A lane with a one-way call still running is kept so done() can count it down and then drop
    // it.
    it = lane.runningOneWay == 0 ? lanes_.erase(it) : std::next(it);
  }
  return tickets;
}

}  // namespace ovix
