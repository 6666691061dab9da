// Which of the calls a host has read may run now on its pool of threads, and in what order.
//
// Order. Calls from one connection to one object start in the order they came (a lane); calls to
// different objects, or from different connections, wait for nothing of each other. An object
// takes one call at a time unless it takes calls at once (setAtOnce). The lanes waiting for one
// object take turns, so that one client's burst cannot starve another's. One-way calls of a lane
// run one at a time in the order sent, even on an object that takes calls at once, and a two-way
// call of the lane waits behind them.
//
// Shares. The calls of one user run on at most `perUser` threads, and those of all users together
// on at most `ofUsers`, root's and the host's own user's apart: the rest of the pool is theirs, so
// another user's calls never keep them waiting. A call whose user is at its share waits, without
// holding anything, until one of that user's calls ends.
//
// An object's turn is let go of while its call waits for a reply from another process, so that
// others may call it meanwhile (as in a host of one thread, whose methods run again while it
// waits); the call takes it back, before any call that has not started, once the object is free.
// A call of a chain given to the thread that waits in it takes the object's turn the same way.
//
// Every decision costs what it touches: a lane waiting for a busy object, or for its user's share,
// is looked at again only when that object or share frees, never on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "accounting/ledger.h"
#include "connection/chain.h"

namespace ovix {

class Scheduler {
 public:
  // A call as the scheduler sees it: `ticket` names it to the host, which keeps the rest.
  struct Call {
    uint64_t ticket = 0;
    uint64_t connection = 0;
    const void* object = nullptr;
    uid_t user = 0;
    bool oneWay = false;
  };
  struct Shares {
    size_t threads = 16;  // calls running at once, in all
    size_t perUser = 4;   // of one user other than root and the host's own
    size_t ofUsers = 12;  // of all such users together
  };

  Scheduler(uid_t self, Shares shares);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // A thread that waits for an object's turn: granted, and its waiter woken, when it has it.
  struct Turn {
    Waiter* waiter = nullptr;
    bool granted = false;
    // A call of a chain given to a thread, not one taking back what it let go of: it takes turns
    // with the lanes of the ring, so that one user's chain never keeps another's calls out.
    bool given = false;
  };

  // A call came: it waits its turn.
  void add(const Call& call);
  // Takes `object`'s turn for a call that runs outside the queue, or one taking back what it let
  // go of: true at once when it is free; else `turn` waits, a call taking back ahead of every call
  // not started, a given one in turn with them.
  bool enter(const void* object, Turn* turn);
  // Lets go of `object`'s turn (leave() after enter(), or while a call waits).
  void leave(const void* object);
  // The next call that may run now, taken as running; nothing when none may.
  std::optional<Call> next();
  // A running call has ended: its object, lane and share are free again.
  void done(const Call& call);
  // `object` takes calls at once, or one at a time (the default) again.
  void setAtOnce(const void* object, bool atOnce);
  // The connection is gone: the tickets of its calls that had not run are returned; its running
  // ones still end with done().
  std::vector<uint64_t> forget(uint64_t connection);
  void setShares(Shares shares);

  // Whether next() may find a call: an object with room has one waiting, and a thread is free.
  bool mayRunSome() const { return !ready_.empty() && running_ < shares_.threads; }
  size_t waiting() const { return waiting_; }
  size_t running() const { return running_; }
  // Running calls of `user`.
  size_t runningOf(uid_t user) const { return ledger_.used(user, Slot::kThreads); }

 private:
  using LaneKey = std::pair<uint64_t, const void*>;  // connection, object
  struct Lane {
    std::deque<Call> calls;
    size_t runningOneWay = 0;
    bool inRing = false;  // in its object's ring, or parked: looked at again when that frees
    bool parked = false;
  };
  struct Object {
    size_t running = 0;
    bool atOnce = false;
    bool ready = false;         // in ready_
    std::deque<LaneKey> ring;   // lanes with a call that may start once the object has room
    std::deque<Turn*> entering;  // threads waiting for its turn, those taking back first
    bool ringsTurn = false;      // a given call had it last: a lane of the ring has it next
  };

  bool hasRoom(const Object& object) const { return object.atOnce || object.running == 0; }
  // A given call waits: a lane of the ring has the object's turn next.
  bool ringFirst(const Object& object, const Turn& turn) const;
  bool userMayRun(uid_t user) const;
  // The lane has a call its object may be given: into the object's ring, the object ready.
  void offer(const LaneKey& key, Lane& lane);
  void makeReady(const void* object, Object& state);
  // One lane parked for `user`'s share (or for the users' share) is offered again.
  void unpark(std::deque<LaneKey>* parked);
  void forgetLaneIfIdle(const LaneKey& key);

  Ledger ledger_;  // threads of each user's running calls (Slot::kThreads)
  std::unordered_map<uint64_t, Charge> charges_;  // of the running calls, by ticket
  Shares shares_;
  size_t running_ = 0;
  size_t runningOfUsers_ = 0;  // of users other than root and the host's own
  size_t waiting_ = 0;
  std::map<LaneKey, Lane> lanes_;
  std::unordered_map<const void*, Object> objects_;
  std::deque<const void*> ready_;  // objects with room and a lane in their ring
  std::unordered_map<uid_t, std::deque<LaneKey>> parkedForUser_;
  std::deque<LaneKey> parkedForUsers_;  // waiting for room among all other users' calls
  std::deque<LaneKey> parkedForPool_;   // waiting for any thread
};

}  // namespace ovix
