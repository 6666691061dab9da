// The calls of the host to this process's objects, served by whichever thread reads when they
// come, and what the object thread does for a connection: serve what came while nobody waited,
// send releases, hold the connection while the host holds objects of ours, and tell recipients of
// its end.
#include <poll.h>

#include "base/call_scope.h"
#include "client/host_connection.h"
#include "client/object_thread.h"
#include "client/send_turn.h"
#include "wire/socket.h"

namespace ovix {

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

class HostConnection::Kept : public detail::KeptOrigin, public detail::CallSource {
 public:
  Kept(HostConnection& connection, const wire::FrameHeader& request)
      : connection_(connection), request_(request) {}

  std::shared_ptr<detail::KeptOrigin> keep() override {
    // In version 3 the host waits for the reply to its latest call alone. A host keeps as many of
    // our objects' calls kept as one user may at a host.
    if (connection_.version_ < wire::kVersion4) return nullptr;
    if (connection_.keptCalls_.fetch_add(1) >= kMaxKeptCallsPerUser) {
      connection_.keptCalls_.fetch_sub(1);
      return nullptr;
    }
    auto kept = std::make_shared<Kept>(connection_, request_);
    kept->held_ = connection_.self();
    return kept;
  }
  status_t answer(status_t status, Parcel reply) override {
    const std::shared_ptr<HostConnection> held = std::move(held_);
    if (!held) return kDeadObject;
    held->keptCalls_.fetch_sub(1);
    return held->answerLater(request_, status, std::move(reply));
  }
  bool callerGone() const override { return connection_.socket_.closed(); }

 private:
  HostConnection& connection_;
  const wire::FrameHeader request_;
  std::shared_ptr<HostConnection> held_;  // a kept call's, until it is answered
};

status_t HostConnection::answerLater(const wire::FrameHeader& request, status_t status,
                                     Parcel reply) {
  Outgoing out = answer(request, status, std::move(reply));
  out.header.version = version_;
  bool started = false;
  if (send(out, SendTurn::limit(), &started) == kOk) return kOk;
  std::lock_guard lock(mutex_);
  closeLocked();
  return kDeadObject;
}

status_t HostConnection::serveHere(wire::Frame& frame) {
  const wire::FrameHeader header = frame.header;
  Kept source(*this, header);
  CallContext context(&source, std::nullopt,
                      version_ >= wire::kVersion4 ? wire::deadlineOf(header.status) : Deadline(),
                      (header.flags & kFlagOneWay) != 0);
  const auto dispatch = [&](const sp<IBinder>& target, const wire::Frame& request,
                            Parcel* reply) -> status_t {
    if (chain::depth() >= kMaxNestedCalls) return kLimitExceeded;
    // Calls it makes belong to the chain of the call it serves.
    const chain::Serving serving(request.header.chain);
    const detail::Incoming incoming(context);
    return target->sendTransaction(request.header.code, request.payload, reply,
                                   request.header.flags);
  };
  Parcel reply;
  sp<IBinder> target;
  status_t status = prepare(frame, &target);
  if (status == kOk) status = serve(frame, target, dispatch, &reply);
  target.clear();
  frame.payload.clear();
  if ((header.flags & kFlagOneWay) || context.kept()) return socket_.closed() ? kDeadObject : kOk;
  Outgoing out = answer(header, status, std::move(reply));
  out.header.version = version_;
  bool started = false;
  return send(out, SendTurn::limit(), &started) == kOk ? kOk : kDeadObject;
}

void HostConnection::tidy() {
  for (Outgoing& release : releaseFrames()) {
    release.header.version = version_;
    bool started = false;
    if (send(release, SendTurn::limit(), &started) != kOk) {
      std::lock_guard lock(mutex_);
      closeLocked();
      return;
    }
  }
  std::lock_guard lock(mutex_);
  if (closed_ || !socket_.enter()) return;
  // Held while the host holds objects of ours, or calls told later wait for their replies.
  const bool handedOut = objects_.exportedCount() > 0 || !told_.empty();
  if (watchId_ == 0 && (handedOut || objects_.hasRecipients())) {
    watchId_ = ObjectThread::get().watch(socket_.fd(), self());
    // Watched from now on: armed only while nobody reads.
    if (watchId_ != 0 && callersReadLocked()) {
      ObjectThread::get().disarm(watchId_, socket_.fd());
    }
  }
  socket_.leave();
  if (watchId_ != 0) ObjectThread::get().hold(watchId_, handedOut ? self() : nullptr);
}

void HostConnection::serveWaiting() {
  const SendTurn sends(SendTurn::kObjectThreadMs);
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
  lookingOnly_ = true;
  for (int i = 0; i < 16 && !closed_; ++i) {
    lock.unlock();
    const status_t status = readOne(/*nonBlocking=*/true, Deadline());
    lock.lock();
    if (status == kWouldBlock) break;
    if (status != kOk) closeLocked();
  }
  lookingOnly_ = false;
  if (readerHere()) releaseReaderLocked();
  return closed_;
}

void HostConnection::idleLocked() {
  if (callersReadLocked() || closed_ || watchId_ == 0) return;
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
