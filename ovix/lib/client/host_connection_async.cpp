// Calls told later (call.h) on a client's connection to a host: sent by the thread that starts
// them, their replies read by whichever thread reads the connection, and told on a completion
// thread.
#include "client/completions.h"
#include "client/host_connection.h"
#include "client/object_thread.h"
#include "client/send_turn.h"

namespace ovix {

void HostConnection::transactAsync(uint32_t handle, uint32_t code, const Parcel& data,
                                   const Deadline& end, Completion done) {
  if (data.dataSize() > wire::kMaxPayload) return tellLater(std::move(done), kTooLarge);
  if (end.passed()) return tellLater(std::move(done), kTimedOut);
  Outgoing out;
  std::vector<uint32_t> sent;
  if (const status_t status = request(handle, code, data, 0, &out, &sent); status != kOk) {
    return tellLater(std::move(done), status);
  }
  auto slot = std::make_unique<Slot>();
  slot->handle = handle;
  slot->code = code;
  slot->completion = std::move(done);
  uint32_t id;
  {
    // Its reply may come before the send returns: it is in place before.
    std::unique_lock lock(mutex_);
    if (closed_ || told_.size() >= kMaxAsyncCalls) {
      const status_t status = closed_ ? kDeadObject : kLimitExceeded;
      lock.unlock();
      if (!sent.empty()) objects_.cancel(sent);
      return tellLater(std::move(slot->completion), status);
    }
    id = slot->id = nextIdLocked();
    if (end.isSet()) {
      slot->timer = ObjectThread::get().at(
          *end.end(), [weak = std::weak_ptr<HostConnection>(self()), id] {
            if (auto connection = weak.lock()) connection->expire(id);
          });
    }
    inFlight_.emplace(id, slot.get());
    told_.emplace(id, std::move(slot));
  }
  out.header.version = version_;
  out.header.id = id;
  out.header.chain = chain::current();
  out.header.status = wire::deadlineWord(end);
  // Watched, and held, by the object thread from now on: its reply may come when nobody reads.
  tidy();
  Sent sentNow = Sent::kWouldWait;
  {
    std::lock_guard queue(queueMutex_);
    if (queue_.empty()) sentNow = sendAtOnce(out);
    if (sentNow == Sent::kWouldWait) {
      // Its starter does not wait for a host that reads slowly, or not at all.
      queue_.push_back({std::move(out), end, std::move(sent)});
      if (!std::exchange(sending_, true)) {
        Completions::get().post([self = self()] { self->sendQueued(); });
      }
    }
  }
  if (sentNow == Sent::kFailed) {
    Queued failed{std::move(out), end, std::move(sent)};
    return queuedFailed(failed, kDeadObject, false);
  }
  std::lock_guard lock(mutex_);
  idleLocked();
}

HostConnection::Sent HostConnection::sendAtOnce(Outgoing& frame) {
  // Only a frame of one message goes out whole or not at all without waiting.
  if (frame.payload.dataSize() > wire::kMaxInlinePayload) return Sent::kWouldWait;
  std::unique_lock lock(sendMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return Sent::kWouldWait;
  if (!socket_.enter()) return Sent::kFailed;
  const status_t status =
      wire::sendFrame(socket_.fd(), frame.header, frame.payload, -1, /*nonBlocking=*/true);
  socket_.leave();
  if (status == kOk) return Sent::kDone;
  return status == kWouldBlock ? Sent::kWouldWait : Sent::kFailed;
}

void HostConnection::sendQueued() {
  for (;;) {
    Queued next;
    {
      std::lock_guard queue(queueMutex_);
      if (queue_.empty()) {
        sending_ = false;
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    {
      // Its limit passed while it waited here: it was told so, and nothing of it need go.
      std::unique_lock lock(mutex_);
      if (!told_.contains(next.frame.header.id)) {
        lock.unlock();
        if (!next.objects.empty()) objects_.cancel(next.objects);
        continue;
      }
    }
    // A host that takes nothing for a second holds this thread no longer: what waits fails with
    // it, and the connection stays for the calls that wait for their replies.
    bool started = false;
    const status_t status =
        send(next.frame, next.end.earliest(Deadline::in(SendTurn::kCallMs)), &started);
    if (status == kOk) continue;
    std::deque<Queued> rest;
    {
      std::lock_guard queue(queueMutex_);
      if (status == kTimedOut && !started) rest.swap(queue_);
    }
    queuedFailed(next, status, started);
    for (Queued& waiting : rest) queuedFailed(waiting, kTimedOut, false);
  }
}

void HostConnection::queuedFailed(Queued& queued, status_t status, bool started) {
  std::unique_lock lock(mutex_);
  std::unique_ptr<Slot> failed = takeToldLocked(queued.frame.header.id);
  // A frame that went out in part leaves the connection unusable.
  if (started || status == kDeadObject) closeLocked();
  lock.unlock();
  if (!started && !queued.objects.empty()) objects_.cancel(queued.objects);
  if (failed) tell(std::move(failed), started ? kDeadObject : status, wire::Frame());
}

std::unique_ptr<HostConnection::Slot> HostConnection::takeToldLocked(uint32_t id) {
  auto it = told_.find(id);
  if (it == told_.end()) return nullptr;
  std::unique_ptr<Slot> slot = std::move(it->second);
  told_.erase(it);
  inFlight_.erase(id);
  if (slot->timer != 0) ObjectThread::get().cancel(slot->timer);
  // The last one gone: the object thread lets go of the connection unless objects keep it.
  if (told_.empty() && !closed_) {
    ObjectThread::get().post([weak = std::weak_ptr<HostConnection>(self())] {
      if (auto connection = weak.lock()) connection->tidy();
    });
  }
  return slot;
}

void HostConnection::tell(std::unique_ptr<Slot> slot, status_t status, wire::Frame frame) {
  Completions::get().post([self = self(), done = std::move(slot->completion), status,
                           frame = std::make_shared<wire::Frame>(std::move(frame))] {
    Parcel reply;
    const status_t told = status == kOk ? self->takeAnswer(*frame, &reply) : status;
    done(told, reply);
  });
}

void HostConnection::expire(uint32_t id) {
  std::unique_lock lock(mutex_);
  std::unique_ptr<Slot> slot = takeToldLocked(id);
  if (!slot) return;
  // Its reply may still come: told from the next by its id, and dropped.
  givenUp_.add(id);
  lock.unlock();
  tell(std::move(slot), kTimedOut, wire::Frame());
}

}  // namespace ovix
