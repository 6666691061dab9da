/*
 * Queues calls from client threads for one serving thread and hands back their results. call()
 * queues a Call under `mutex_`, wakes `event_`, and, unless one-way, waits on a shared Result
 * until it is finished or the deadline passes. take() empties the queue and the set of peers
 * asking for a tidy. close() stops new calls and ends every queued two-way call with kDeadObject.
 */
#include "host/call_inbox.h"

namespace ovix {

status_t CallInbox::call(uint64_t peer, uint32_t handle, uint32_t code, const Parcel& data,
                         Parcel* reply, uint32_t flags, int timeoutMs) {
  const bool oneWay = flags & kFlagOneWay;
  Call call;
  call.peer = peer;
  call.handle = handle;
  call.code = code;
  call.flags = flags;
  call.end = Deadline::in(timeoutMs > 0 ? timeoutMs : kDefaultClientCallMs);
  status_t status = call.data.copyFrom(data);
  if (status != kOk) return status;
  std::shared_ptr<Result> result;
  // One-way calls carry no Result, so nothing waits on them and close() skips them.
  if (!oneWay) {
    try {
      result = std::make_shared<Result>();
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    call.result = result;
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !event_.valid()) return kDeadObject;
    if (calls_.size() >= kMostWaiting) return kLimitExceeded;
    try {
      calls_.push_back(std::move(call));
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  }
  event_.wake();
  if (oneWay) return kOk;
  const Deadline end = Deadline::in(timeoutMs > 0 ? timeoutMs : kDefaultClientCallMs);
  std::unique_lock lock(result->mutex);
  // The predicate covers spurious wakeups; `finished` is set under the result's own mutex by
  // whoever ends the call.
  if (!result->done.wait_for(lock, std::chrono::milliseconds(end.limitMs()),
                             [&] { return result->finished; })) {
    return kTimedOut;  // the serving thread gives the call up by the same limit
  }
  if (reply) *reply = std::move(result->reply);
  return result->status;
}

void CallInbox::askForTidy(uint64_t peer) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    try {
      // The set keeps one pending request per peer.
      if (!untidy_.insert(peer).second) return;  // asked for already, and not yet taken
    } catch (const std::bad_alloc&) {
      return;  // sent with the connection's next call, or let go with the connection
    }
  }
  event_.wake();
}

std::deque<CallInbox::Call> CallInbox::take(std::vector<uint64_t>* untidy) {
  // Cleared before the swap, so a call queued after it wakes the event again instead of being
  // missed.
  event_.clear();
  std::lock_guard lock(mutex_);
  untidy->assign(untidy_.begin(), untidy_.end());
  untidy_.clear();
  return std::exchange(calls_, {});
}

void CallInbox::close() {
  std::deque<Call> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(calls_);
  }
  for (Call& call : left) {
    if (!call.result) continue;
    std::lock_guard lock(call.result->mutex);
    call.result->status = kDeadObject;
    call.result->finished = true;
    call.result->done.notify_all();
  }
}

}  // namespace ovix
