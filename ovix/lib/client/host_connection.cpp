#include "client/host_connection.h"

#include <algorithm>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "client/exchange.h"
#include "client/object_thread.h"
#include "client/send_turn.h"
#include "wire/socket.h"

namespace ovix {

using Clock = std::chrono::steady_clock;

HostConnection::HostConnection(OwnedSocket fd, uint8_t version)
    : version_(version), socket_(std::move(fd)) {}

HostConnection::~HostConnection() {
  // Calls told later keep the connection while they are in flight; any left (the object thread
  // could not watch it) end with it.
  for (auto& [id, slot] : told_) {
    if (slot->timer != 0) ObjectThread::get().cancel(slot->timer);
    tellLater(std::move(slot->completion), kDeadObject);
  }
  // Nothing holds a connection that is going: there is nothing held to let go of.
  if (watchId_ != 0 && socket_.enter()) {
    ObjectThread::get().forget(watchId_, socket_.fd());
    socket_.leave();
  }
}

std::shared_ptr<HostConnection> HostConnection::self() {
  return std::static_pointer_cast<HostConnection>(shared_from_this());
}

status_t HostConnection::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags, int timeoutMs) {
  if (reply) reply->clear();
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  // A call made from a call served inside another's wait, too deep.
  if (chain::depth() >= kMaxNestedCalls) return kLimitExceeded;
  if (version_ < wire::kVersion4)
    return transactInTurn(handle, code, data, reply, flags, timeoutMs);
  const SendTurn turn(SendTurn::kCallMs);
  const status_t status = call(handle, code, data, reply, flags, timeoutMs);
  if (objectsSeen_) tidy();
  return status;
}

status_t HostConnection::transactInTurn(uint32_t handle, uint32_t code, const Parcel& data,
                                        Parcel* reply, uint32_t flags, int timeoutMs) {
  // A call made while this thread serves a call back from the host, inside its own call: the
  // thread has the turn already, and the host waits for this call's reply.
  if (turnHeldHere()) return call(handle, code, data, reply, flags, timeoutMs);
  // Waiting for another thread's call on this connection counts against the limit too.
  std::unique_lock lock(turn_, std::defer_lock);
  if (timeoutMs <= 0) {
    lock.lock();
  } else {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!lock.try_lock_until(deadline)) return kTimedOut;  // nothing was sent
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 1));
  }
  turnOwner_ = std::this_thread::get_id();
  const SendTurn sends(SendTurn::kCallMs);
  const status_t status = call(handle, code, data, reply, flags, timeoutMs);
  if (objectsSeen_) tidy();
  turnOwner_ = std::thread::id();
  lock.unlock();
  afterTurn();
  return status;
}

void HostConnection::afterTurn() {
  if (!turnWanted_.exchange(false)) return;
  ObjectThread::get().post([weak = std::weak_ptr<HostConnection>(self())] {
    if (auto connection = weak.lock()) connection->serveWaiting();
  });
}

status_t HostConnection::beforeCall(uint32_t) {
  std::lock_guard lock(mutex_);
  return closed_ ? kDeadObject : kOk;
}

status_t HostConnection::exchange(Outgoing request, int timeoutMs, wire::Frame* reply, bool* sent) {
  const Deadline end = Deadline::in(timeoutMs);
  const bool oneWay = request.header.flags & kFlagOneWay;
  Slot slot;
  slot.handle = request.header.handle;
  slot.code = request.header.code;
  slot.waiter = &Waiter::mine();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return kDeadObject;
    slot.id = nextIdLocked();
    if (!oneWay) {
      inFlight_.emplace(slot.id, &slot);
      latest_.push_back(&slot);
    }
  }
  request.header.version = version_;
  if (version_ >= wire::kVersion4) {
    request.header.id = slot.id;
    request.header.chain = chain::forCall();
    if (!oneWay) request.header.status = wire::deadlineWord(end);
  }
  // The calls of its chain that come back to this process while it waits are this thread's, from
  // before its call goes out: the first of them may come before its send returns.
  std::optional<Waiter::Waiting> waiting;
  if (!oneWay) waiting.emplace(request.header.chain);
  bool started = false;
  status_t status = send(request, end, &started);
  const bool sendFailed = status != kOk;
  *sent = started;
  if (status == kOk && !oneWay) status = await(slot, end);
  // Any given just as it ended are served before it returns, and before it takes back what it
  // let go of.
  if (waiting) waiting->close();
  for (auto& given : slot.waiter->given()) given();
  waiting.reset();
  std::lock_guard lock(mutex_);
  inFlight_.erase(slot.id);
  std::erase(latest_, &slot);
  idleLocked();
  if (status == kOk) {
    if (!oneWay) *reply = std::move(slot.reply);
    return kOk;
  }
  // Once replies could no longer be paired with calls, the connection is done and the host counts
  // as gone: a frame that went out in part, a host that hung up, and on version 3 anything but a
  // frame refused before it went out (a call past its limit too: its reply may still come).
  const bool broken = version_ < wire::kVersion4
                          ? started || status == kDeadObject || status == kTimedOut
                          : status == kDeadObject || (sendFailed && started);
  if (!broken) return status;
  closeLocked();
  return status == kTimedOut ? kTimedOut : kDeadObject;
}

status_t HostConnection::send(Outgoing& frame, const Deadline& end, bool* started) {
  *started = false;
  // Waiting for another thread's frame to go out counts against the limit too.
  std::unique_lock lock(sendMutex_, std::defer_lock);
  if (!end.isSet()) {
    lock.lock();
  } else if (!lock.try_lock_for(std::chrono::milliseconds(end.leftMs()))) {
    return kTimedOut;
  }
  if (!socket_.enter()) return kDeadObject;
  wire::FrameWriter writer(frame.header, frame.payload);
  const auto deadline = end.isSet() ? Clock::now() + std::chrono::milliseconds(end.leftMs())
                                    : Clock::time_point::max();
  const status_t status = sendBy(socket_.fd(), writer, /*limited=*/end.isSet(), deadline);
  socket_.leave();
  *started = writer.started();
  return status;
}

status_t HostConnection::await(Slot& slot, const Deadline& end) {
  Waiter& waiter = *slot.waiter;
  struct Waiting {
    HostConnection& connection;
    Slot& slot;
    explicit Waiting(HostConnection& c, Slot& s) : connection(c), slot(s) {
      std::lock_guard lock(connection.mutex_);
      slot.waiting = true;
    }
    ~Waiting() {
      std::lock_guard lock(connection.mutex_);
      slot.waiting = false;
    }
  } waiting(*this, slot);
  // Where calls may come back to this process, a thread that reads waits in poll for calls of its
  // chain given to it too; elsewhere it blocks in its receive, one system call.
  const bool hearGiven = chain::callsServed();
  // A thread of a host's pool watches the host's connections too, where nobody else does.
  Helping* const helping = hearGiven ? Helping::current() : nullptr;
  for (;;) {
    for (auto& given : waiter.given()) given();
    std::unique_lock lock(mutex_);
    if (slot.done) return kOk;
    if (closed_) return kDeadObject;
    if (end.passed()) {
      // Its reply may still come: on version 4 it is told from the next by its id, and dropped.
      if (version_ >= wire::kVersion4) givenUp_.add(slot.id);
      return kTimedOut;
    }
    if (!reading_) {
      takeReaderLocked();
      lock.unlock();
      const status_t status =
          readOne(/*nonBlocking=*/false, end, hearGiven ? &waiter : nullptr, helping);
      lock.lock();
      if (readerHere()) releaseReaderLocked(&slot);
      if (status != kOk && status != kTimedOut && status != kWouldBlock && status != kPending) {
        closeLocked();
      }
      continue;
    }
    lock.unlock();
    Helping::wait(helping, waiter, end);
  }
}

status_t HostConnection::readOne(bool nonBlocking, const Deadline& end, Waiter* waiter,
                                 Helping* helping) {
  if (!socket_.enter()) return kDeadObject;
  const int fd = socket_.fd();
  if (waiter) {
    const int poller = helping ? helping->start(*waiter) : -1;
    pollfd ready[3] = {{fd, POLLIN, 0}, {waiter->descriptor(), POLLIN, 0}, {poller, POLLIN, 0}};
    const int polled = retryOnEintr(
        [&] { return ::poll(ready, poller >= 0 ? 3 : 2, end.isSet() ? end.leftMs() : -1); });
    if (helping) helping->finish(*waiter, polled > 0 && poller >= 0 && ready[2].revents);
    if (polled <= 0 || !(ready[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      socket_.leave();
      if (polled > 0 && ready[1].revents) waiter->consume();
      // Woken (for a call given to it, or its reply read by another), or the host's to read.
      return polled > 0 ? kPending : kTimedOut;
    }
    nonBlocking = true;
  } else if (!nonBlocking) {
    // The receive limit is set only when it changes: a connection used with the same limit call
    // after call pays for it once.
    const int ms = end.isSet() ? end.leftMs() : 0;
    // Passed already: 0 would be no limit at all.
    if (end.isSet() && ms == 0) {
      socket_.leave();
      return kTimedOut;
    }
    if (ms != armedMs_) {
      const timeval limit{ms / 1000, (ms % 1000) * 1000};
      armedMs_ = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 ? ms : -1;
    }
  }
  wire::Frame frame;
  status_t status = frames_.read(fd, &frame, nonBlocking);
  socket_.leave();
  if (status == kWouldBlock) return nonBlocking && !waiter ? kWouldBlock : kTimedOut;
  if (status == kPending) return kOk;
  if (status != kOk) return status;
  // A host connection carries the version its ends chose; a frame of another breaks it.
  if (frame.header.version != version_) return kProtocolError;
  switch (frame.header.kind) {
    case wire::FrameKind::kReply:
      return takeReply(frame);
    case wire::FrameKind::kRelease:
      return takeRelease(frame.header);
    case wire::FrameKind::kTransaction:
      // Only a connection that is looked at, not read for a call of ours, refuses to serve one.
      return lookingOnly_ ? kProtocolError : serveIncoming(frame);
    default:
      return kProtocolError;  // nothing else comes from a host
  }
}

status_t HostConnection::takeReply(wire::Frame& frame) {
  std::lock_guard lock(mutex_);
  Slot* slot = nullptr;
  if (version_ >= wire::kVersion4) {
    auto it = inFlight_.find(frame.header.id);
    if (it != inFlight_.end()) slot = it->second;
  } else if (!latest_.empty()) {
    slot = latest_.back();  // one call at a time: the latest, nested inside the others
  }
  if (!slot || slot->done) {
    // The reply to a call given up comes late, and is dropped; one to no call at all is forged.
    if (!givenUp_.contains(frame.header.id) || version_ < wire::kVersion4) return kProtocolError;
    givenUp_.remove(frame.header.id);
    lateReplies_.fetch_add(1);
    return kOk;
  }
  // A reply for another object or code than its call is no reply of this protocol.
  if (frame.header.handle != slot->handle || frame.header.code != slot->code) {
    return kProtocolError;
  }
  if (std::unique_ptr<Slot> told = takeToldLocked(slot->id)) {
    tell(std::move(told), kOk, std::move(frame));
    return kOk;
  }
  slot->reply = std::move(frame);
  slot->done = true;
  slot->waiter->wake();
  return kOk;
}

void HostConnection::takeReaderLocked() {
  reading_ = true;
  reader_ = std::this_thread::get_id();
  // While a thread reads the connection, the object thread is not woken by what comes.
  if (watchId_ != 0 && !ObjectThread::get().onThread() && socket_.enter()) {
    ObjectThread::get().disarm(watchId_, socket_.fd());
    socket_.leave();
  }
}

void HostConnection::releaseReaderLocked(const Slot* leaving) {
  reading_ = false;
  reader_ = std::thread::id();
  wakeOneLocked(leaving);
  idleLocked();
}

void HostConnection::wakeOneLocked(const Slot* leaving) {
  // Only a thread that waits can read: one still sending its call comes to it by itself.
  for (const auto& [id, slot] : inFlight_) {
    if (slot->done || !slot->waiting || slot == leaving) continue;
    slot->waiter->wake();
    return;
  }
}

uint32_t HostConnection::nextIdLocked() {
  // Never 0, and never one in flight or given up: a wrapped counter skips them.
  uint32_t id;
  do {
    id = nextId_++;
  } while (id == 0 || inFlight_.contains(id) || givenUp_.contains(id));
  return id;
}

void HostConnection::closeLocked() {
  if (closed_) return;
  closed_ = true;
  std::shared_ptr<HostConnection> held;
  if (watchId_ != 0 && socket_.enter()) {
    held = ObjectThread::get().forget(watchId_, socket_.fd());
    socket_.leave();
  }
  watchId_ = 0;
  socket_.close();
  for (const auto& [id, slot] : inFlight_) {
    if (slot->waiter) slot->waiter->wake();
  }
  // Calls told later are told now.
  while (!told_.empty()) tell(takeToldLocked(told_.begin()->first), kDeadObject, wire::Frame());
  end();
  // The object thread's hold is let go of there, after the notices, never here under the lock.
  if (held) ObjectThread::get().post([held = std::move(held)] {});
}

}  // namespace ovix
