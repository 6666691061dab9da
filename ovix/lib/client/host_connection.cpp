#include "client/host_connection.h"

#include <algorithm>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "client/exchange.h"
#include "client/object_thread.h"
#include "wire/socket.h"

namespace ovix {
namespace {

using Clock = std::chrono::steady_clock;

// How long the replies and releases of one turn may wait, together, for room in the host's
// socket: a host that stops reading what we send it, or reads a little now and then, loses its
// connection, never a thread of ours for longer. The object thread serves every connection, so
// its turns get less. A turn is one call of a thread (its call backs served meanwhile), or one
// turn of the object thread.
constexpr int kSendLimitMs = 1000;
constexpr int kObjectThreadSendLimitMs = 250;

thread_local std::optional<Deadline> tTurnEnd;
// This thread reads a connection only to see whether it has closed (isClosed): it serves nothing.
thread_local bool tLookingOnly = false;

// While it lives, the replies and releases this thread sends share one limit (an outer turn's,
// when one is under way already).
class Turn {
 public:
  explicit Turn(int ms) : outer_(tTurnEnd.has_value()) {
    if (!outer_) tTurnEnd = Deadline::in(ms);
  }
  ~Turn() {
    if (!outer_) tTurnEnd.reset();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  bool outer_;
};

Deadline sendLimit() {
  return tTurnEnd ? *tTurnEnd : Deadline::in(kSendLimitMs);
}

}  // namespace

HostConnection::HostConnection(OwnedSocket fd, uint8_t version)
    : version_(version), socket_(std::move(fd)) {}

HostConnection::~HostConnection() {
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
  const Turn turn(kSendLimitMs);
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
  const Turn sends(kSendLimitMs);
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
  waiting.reset();
  // Any given just as it ended are served before it returns.
  for (auto& given : slot.waiter->given()) given();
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
      return tLookingOnly ? kProtocolError : serveIncoming(frame);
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
  slot->reply = std::move(frame);
  slot->done = true;
  slot->waiter->wake();
  return kOk;
}

status_t HostConnection::serveIncoming(wire::Frame& frame) {
  // Another thread may read while this one serves.
  {
    std::lock_guard lock(mutex_);
    if (readerHere()) releaseReaderLocked();
  }
  // A call of a chain a thread of this process waits in is that thread's to serve.
  if (frame.header.chain != 0) {
    auto call = std::make_shared<wire::Frame>(std::move(frame));
    const uint64_t token = call->header.chain;
    if (Waiter::give(token, [self = self(), call] {
          if (self->serveHere(*call) != kOk) {
            std::lock_guard lock(self->mutex_);
            self->closeLocked();
          }
        })) {
      return kOk;
    }
    frame = std::move(*call);
  }
  return serveHere(frame);
}

status_t HostConnection::serveHere(wire::Frame& frame) {
  const wire::FrameHeader header = frame.header;
  const auto dispatch = [](const sp<IBinder>& target, const wire::Frame& request,
                           Parcel* reply) -> status_t {
    if (chain::depth() >= kMaxNestedCalls) return kLimitExceeded;
    // Calls it makes belong to the chain of the call it serves.
    const chain::Serving serving(request.header.chain);
    return target->sendTransaction(request.header.code, request.payload, reply,
                                   request.header.flags);
  };
  Parcel reply;
  sp<IBinder> target;
  status_t status = prepare(frame, &target);
  if (status == kOk) status = serve(frame, target, dispatch, &reply);
  target.clear();
  frame.payload.clear();
  if (header.flags & kFlagOneWay) return socket_.closed() ? kDeadObject : kOk;
  Outgoing out = answer(header, status, std::move(reply));
  out.header.version = version_;
  bool started = false;
  return send(out, sendLimit(), &started) == kOk ? kOk : kDeadObject;
}

void HostConnection::tidy() {
  for (Outgoing& release : releaseFrames()) {
    release.header.version = version_;
    bool started = false;
    if (send(release, sendLimit(), &started) != kOk) {
      std::lock_guard lock(mutex_);
      closeLocked();
      return;
    }
  }
  std::lock_guard lock(mutex_);
  if (closed_ || !socket_.enter()) return;
  const bool handedOut = objects_.exportedCount() > 0;
  if (watchId_ == 0 && (handedOut || objects_.hasRecipients())) {
    watchId_ = ObjectThread::get().watch(socket_.fd(), self());
    // Watched from now on: armed only while nobody reads.
    if (watchId_ != 0 && (reading_ || !inFlight_.empty())) {
      ObjectThread::get().disarm(watchId_, socket_.fd());
    }
  }
  socket_.leave();
  if (watchId_ != 0) ObjectThread::get().hold(watchId_, handedOut ? self() : nullptr);
}

void HostConnection::serveWaiting() {
  const Turn sends(kObjectThreadSendLimitMs);
  std::unique_lock turn(turn_, std::defer_lock);
  if (version_ < wire::kVersion4) {
    if (!turn.try_lock()) {
      // Whoever has the turn serves what came once it lets go, unless it let go just now.
      turnWanted_ = true;
      if (!turn.try_lock()) return;
      turnWanted_ = false;
    }
    turnOwner_ = std::this_thread::get_id();
  }
  {
    std::unique_lock lock(mutex_);
    if (reading_) {
      wanted_ = true;  // the reader sees to it
    } else {
      takeReaderLocked();
      // A few frames a turn, so that one busy host does not keep the others waiting.
      for (int i = 0; i < 64 && !closed_; ++i) {
        lock.unlock();
        const status_t status = readOne(/*nonBlocking=*/true, Deadline());
        lock.lock();
        if (status == kWouldBlock) break;
        if (status != kOk) {
          closeLocked();
          break;
        }
        if (readerHere()) continue;
        if (reading_) break;  // it served a call, and another thread reads now
        takeReaderLocked();
      }
      if (readerHere()) releaseReaderLocked();
    }
  }
  tidy();
  if (version_ < wire::kVersion4) {
    turnOwner_ = std::thread::id();
    turn.unlock();
    afterTurn();
  }
}

void HostConnection::objectsChanged() {
  objectsSeen_ = true;
  // A thread that has the turn sees to it before it lets go.
  if (turnHeldHere()) return;
  ObjectThread::get().post([weak = std::weak_ptr<HostConnection>(self())] {
    if (auto connection = weak.lock()) connection->serveWaiting();
  });
}

bool HostConnection::isClosed() {
  std::unique_lock lock(mutex_);
  if (closed_) return true;
  // Busy with calls, or watched by the object thread, which says when it closes.
  if (reading_ || !inFlight_.empty() || watchId_ != 0) return false;
  if (!socket_.enter()) return true;
  pollfd p{socket_.fd(), POLLIN, 0};
  const bool readable = retryOnEintr([&] { return ::poll(&p, 1, 0); }) != 0;
  socket_.leave();
  if (!readable) return false;
  // A host never speaks unasked but to objects of ours (and this connection has handed out none,
  // or the object thread would watch it), or with a late reply to a call given up: a call, or a
  // hang-up, means it is gone. A few frames at most, so that a chatty host costs the caller
  // nothing: what is left is looked at the next time.
  takeReaderLocked();
  tLookingOnly = true;
  for (int i = 0; i < 16 && !closed_; ++i) {
    lock.unlock();
    const status_t status = readOne(/*nonBlocking=*/true, Deadline());
    lock.lock();
    if (status == kWouldBlock) break;
    if (status != kOk) closeLocked();
  }
  tLookingOnly = false;
  if (readerHere()) releaseReaderLocked();
  return closed_;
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

void HostConnection::idleLocked() {
  if (reading_ || !inFlight_.empty() || closed_ || watchId_ == 0) return;
  // Nobody reads now: what the object thread was woken for and could not read, it reads now.
  if (std::exchange(wanted_, false) && !ObjectThread::get().onThread()) {
    ObjectThread::get().post([weak = std::weak_ptr<HostConnection>(self())] {
      if (auto connection = weak.lock()) connection->serveWaiting();
    });
    return;
  }
  if (socket_.enter()) {
    ObjectThread::get().rearm(watchId_, socket_.fd());
    socket_.leave();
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
  for (const auto& [id, slot] : inFlight_) slot->waiter->wake();
  end();
  // The object thread's hold is let go of there, after the notices, never here under the lock.
  if (held) ObjectThread::get().post([held = std::move(held)] {});
}

void HostConnection::afterEnd(std::vector<ObjectTable::Notice> notices,
                              std::vector<sp<IBinder>> gone) {
  if (notices.empty() && gone.empty()) return;
  // Recipients are told on the object thread, and what was handed out is dropped there, without
  // this connection's lock: either may run code of any kind.
  ObjectThread::get().post([notices = std::move(notices), gone = std::move(gone)]() mutable {
    for (auto& notice : notices) notice.recipient->objectDied(notice.who);
    notices.clear();
    gone.clear();
  });
}

}  // namespace ovix
