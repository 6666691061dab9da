// One answer in flight: the flow control that the manager and the hosts share.
//
// A connection's next request is read only once its peer has taken the answer to the previous
// one: nothing queued for it here, and nothing of ours left unread in its socket (the kernel's
// count, SIOCOUTQ, is 0). A peer that stops reading is simply no longer served; it pins one answer
// and is never cut off for it. What is not yet taken is charged to the peer's user (Slot::kBytes),
// and a user past its quota has none of its requests read until some of that is taken, so what a
// user's peers can pin, here and in the kernel, is bounded per user as well as per connection.
//
// Whether an answer was taken is looked at lazily: when the peer's next request comes (a peer that
// reads its answer before it asks again, as every client of this library does, costs one ioctl),
// and, once its user is at the quota, whenever its socket reports room (epoll, edge-triggered),
// so that a take is noticed as it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <ovix/parcel.h>
#include <ovix/status.h>

#include "wire/descriptors.h"
#include "wire/frame.h"
#include "accounting/ledger.h"
#include "accounting/outbox.h"
#include "wire/poller.h"

namespace ovix {

class Flow {
 public:
  // Every connection of a user together may leave untaken what `ledger`'s limit on Slot::kBytes
  // says. With `oneShot`, a connection's event is reported to one thread and not again until it
  // is armed again (rearm), so that several threads may wait on the poller.
  Flow(Poller& poller, Ledger& ledger, bool oneShot = false);
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  // Starts watching connection `id` on `fd` (which stays the caller's) for `user`. Its frames are
  // written in protocol version 3 until setVersion() says otherwise (greetings always are).
  bool open(uint64_t id, int fd, uid_t user);
  void setVersion(uint64_t id, uint8_t version);
  // How many requests `id` may have in flight, read and not yet answered or answered and not yet
  // taken, before its next request waits unread (1 unless said otherwise: one answer in flight).
  void setMostUntaken(uint64_t id, size_t most);
  // A request of `id` was read, and is served later (by another thread); it counts against the
  // bound until endRequest(), when its answer, if any, has been sent.
  void beginRequest(uint64_t id);
  void endRequest(uint64_t id);
  // We wait for a reply from `id` (`by` +1 when a wait begins, -1 when it ends): meanwhile its
  // frames are read whatever its requests in flight, or the reply, and any call back from inside
  // the call, could never come.
  void awaitReply(uint64_t id, int by);
  // A charge of `user`'s kept outside the flow was given back: its connections that wait for room
  // try again.
  void released(uid_t user) { wakeIfUnderQuota(user); }
  // Stops watching `id`, before its socket is closed or handed on; what waited for it goes.
  void close(uint64_t id);

  // Queues `frame` for `id` and sends what its socket takes; an answer is charged to the user
  // until the peer has taken it. A frame whose descriptor the kernel will not pass costs that frame
  // alone (an answer goes without it, saying kNoResources; a handover is dropped) and is reported
  // to onLostDescriptor. Any other failure is the connection's: the caller closes it. With
  // `onlyWithinQuota`, a frame the user's quota has no room for is not sent (kLimitExceeded):
  // for what the peer did not ask for, as events.
  status_t send(uint64_t id, Outgoing frame, bool onlyWithinQuota = false);

  // Whether `id` may be read now: its last answer was taken, and its user is under the quota (and
  // passes the gate). When not, the connection waits, and onEvent (or recheck) says when. The
  // rest of a request already begun (`continuing`) was allowed for when it began: only the gate
  // holds it back.
  bool mayRead(uint64_t id, bool continuing = false);

  enum class Next {
    kWait,  // nothing to do
    kRead,  // read from the connection (a request, or the hang-up the event reports)
    kGone,  // a connection cut off is done with, or cannot be written to: close it
  };
  // Handles an event on `id`: sends what waits, notices answers taken.
  Next onEvent(uint64_t id, uint32_t events);
  // One shot: `id`'s events are reported again, as its state says.
  void rearm(uint64_t id);

  // Cuts `id` off: nothing more is read or sent, and it is done with once its peer has taken what
  // it was sent, or has gone (onEvent says kGone), so that nothing it leaves in the kernel goes
  // uncounted. True when there is nothing to wait for: close it now.
  bool linger(uint64_t id);

  // Whether everything sent to `id` has been taken: nothing queued, nothing unread.
  bool drained(uint64_t id);
  // The frames queued for `id` that its socket has not taken yet.
  size_t queued(uint64_t id) const;

  std::function<void(uint64_t id, status_t why)> onLostDescriptor;
  // The connections whose events could not be changed as they had to be (epoll_ctl failed: out of
  // memory, say), each with the errno, since the last call: they would wait for good, so the caller
  // cuts them off. Asked after every call into the flow.
  std::vector<std::pair<uint64_t, int>> takeFailed() { return std::exchange(failed_, {}); }
  // When set, a user for whom it says no has none of its requests read either, until a call of
  // recheck() finds that it says yes.
  std::function<bool(uid_t user)> gate;
  void recheck();

 private:
  // kWaitingForRequests: at its bound with requests of its own not yet answered, it waits for them
  // (endRequest) or for a take.
  enum class Mode { kReading, kWaitingForTake, kWaitingForRequests, kWaitingForQuota, kClosing };
  struct Entry {
    int fd = -1;
    uid_t user = 0;
    uint8_t version = wire::kVersion3;
    size_t mostUntaken = 1;
    size_t untaken = 0;    // answers sent since all it was sent was last seen taken
    size_t unanswered = 0;  // requests read and not yet answered (beginRequest)
    size_t awaited = 0;     // our calls to it that wait for its reply
    Outbox outbox;
    Charge held;  // answers not yet seen taken
    Mode mode = Mode::kReading;
    uint32_t interest = 0;
    bool disarmed = false;  // one shot: an event was reported, and it is not armed again yet
  };

  status_t flush(uint64_t id, Entry& entry);
  // True when the peer has taken everything; gives its charge back then.
  bool confirmTaken(uint64_t id, Entry& entry);
  void sweep(uid_t user);
  void wakeIfUnderQuota(uid_t user);
  void updateInterest(uint64_t id, Entry& entry);

  Poller& poller_;
  Ledger& ledger_;
  const bool oneShot_;
  std::unordered_map<uint64_t, Entry> entries_;
  // The connections of each user that hold a charge, and those waiting for their user's quota.
  std::unordered_map<uid_t, std::unordered_set<uint64_t>> holders_;
  std::unordered_map<uid_t, std::vector<uint64_t>> waiting_;
  // Users at the quota: every answer of theirs not yet taken is watched for its take.
  std::unordered_set<uid_t> eager_;
  std::vector<std::pair<uint64_t, int>> failed_;
};

}  // namespace ovix
