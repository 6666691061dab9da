#include "client/host_connection.h"

#include <algorithm>

#include <poll.h>

#include "client/exchange.h"
#include "client/object_thread.h"
#include "wire/socket.h"

namespace ovix {
namespace {

using Clock = std::chrono::steady_clock;

// How long the replies and releases of one turn may wait, together, for room in the host's
// socket: a host that stops reading what we send it loses its connection, never a thread of ours
// for longer. The object thread serves every connection, so its turns get less.
constexpr int kSendLimitMs = 1000;
constexpr int kObjectThreadSendLimitMs = 250;

}  // namespace

HostConnection::~HostConnection() {
  // Nothing holds a connection that is going: there is nothing held to let go of.
  if (watchId_ != 0 && fd_.valid()) ObjectThread::get().forget(watchId_, fd_.get());
}

std::shared_ptr<HostConnection> HostConnection::self() {
  return std::static_pointer_cast<HostConnection>(shared_from_this());
}

status_t HostConnection::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags, int timeoutMs) {
  if (reply) reply->clear();
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  // A call made while this thread serves a call back from the host, inside its own call: the
  // thread holds the connection already, and the host waits for this call's reply.
  if (heldHere()) {
    if (depth_ >= kMaxNestedCalls) return kLimitExceeded;
    return call(handle, code, data, reply, flags, timeoutMs);
  }
  // Waiting for another thread's transaction on this connection counts against the limit too.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (timeoutMs <= 0) {
    lock.lock();
  } else {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!lock.try_lock_until(deadline)) return kTimedOut;  // nothing was sent
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 1));
  }
  owner_ = std::this_thread::get_id();
  // While this thread reads the connection, the object thread is not woken by what comes: the
  // reply, or a call back, is this thread's to read.
  if (watchId_ != 0 && fd_.valid()) ObjectThread::get().disarm(watchId_, fd_.get());
  sendBy_ = Clock::now() + std::chrono::milliseconds(kSendLimitMs);
  const status_t status = call(handle, code, data, reply, flags, timeoutMs);
  if (objectsSeen_) tidyLocked();
  if (watchId_ != 0 && fd_.valid()) ObjectThread::get().rearm(watchId_, fd_.get());
  owner_ = std::thread::id();
  lock.unlock();
  afterUnlock();
  return status;
}

status_t HostConnection::beforeCall(uint32_t) {
  return fd_.valid() ? kOk : kDeadObject;
}

status_t HostConnection::exchange(Outgoing request, int timeoutMs, wire::Frame* reply,
                                  bool* sent) {
  const std::function<status_t(wire::Frame&)> incoming = [this](wire::Frame& frame) {
    return serveIncoming(frame);
  };
  bool inStep;
  const status_t status = exchangeFrames(fd_.get(), request.header, request.payload, reply,
                                         &inStep, wire::Descriptors::kRefused, timeoutMs,
                                         &armedMs_, &reader_, objectsSeen_ ? &incoming : nullptr);
  // A request refused before it went out (no memory for it, say) leaves the connection usable.
  *sent = status == kOk || !inStep;
  if (status == kOk || inStep) return status;
  // Once a reply may be lost, replies can no longer be paired with requests: the connection is
  // done, and the host counts as gone.
  if (fd_.valid()) closeLocked();
  return status == kTimedOut ? kTimedOut : kDeadObject;
}

status_t HostConnection::serveIncoming(wire::Frame& frame) {
  const wire::FrameHeader header = frame.header;
  if (header.kind == wire::FrameKind::kRelease) return takeRelease(header);
  // A reply nobody waits for, or anything else a host does not send.
  if (header.kind != wire::FrameKind::kTransaction) return kProtocolError;
  const auto dispatch = [this](const sp<IBinder>& target, const wire::Frame& request,
                               Parcel* reply) -> status_t {
    if (depth_ >= kMaxNestedCalls) return kLimitExceeded;
    ++depth_;
    const status_t status =
        target->sendTransaction(request.header.code, request.payload, reply, request.header.flags);
    --depth_;
    return status;
  };
  Parcel reply;
  const status_t status = serve(frame, kOk, dispatch, &reply);
  // A call made while serving may have found the connection broken, and closed it.
  if (!fd_.valid()) return kDeadObject;
  if (header.flags & kFlagOneWay) return kOk;
  return sendLocked(answer(header, status, std::move(reply)));
}

status_t HostConnection::sendLocked(const Outgoing& frame) {
  wire::FrameWriter writer(frame.header, frame.payload);
  return sendBy(fd_.get(), writer, /*limited=*/true, sendBy_) == kOk ? kOk : kDeadObject;
}

void HostConnection::tidyLocked() {
  for (const Outgoing& release : releaseFrames()) {
    if (!fd_.valid()) break;
    if (sendLocked(release) != kOk) closeLocked();
  }
  if (!fd_.valid()) return;
  const bool handedOut = objects_.exportedCount() > 0;
  if (watchId_ == 0 && (handedOut || objects_.hasRecipients())) {
    watchId_ = ObjectThread::get().watch(fd_.get(), self());
  }
  if (watchId_ != 0) ObjectThread::get().hold(watchId_, handedOut ? self() : nullptr);
}

void HostConnection::serveWaiting() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Whoever holds it serves what came once it lets go, unless it let go just now.
    wanted_ = true;
    if (!lock.try_lock()) return;
    wanted_ = false;
  }
  owner_ = std::this_thread::get_id();
  sendBy_ = Clock::now() + std::chrono::milliseconds(kObjectThreadSendLimitMs);
  // A few frames a turn, so that one busy host does not keep the others waiting.
  for (int i = 0; i < 64 && fd_.valid(); ++i) {
    wire::Frame frame;
    const status_t status = reader_.read(fd_.get(), &frame, /*nonBlocking=*/true);
    if (status == kPending) continue;
    if (status == kWouldBlock) break;
    if (status != kOk || serveIncoming(frame) != kOk) {
      if (fd_.valid()) closeLocked();
    }
  }
  tidyLocked();
  if (fd_.valid() && watchId_ != 0) ObjectThread::get().rearm(watchId_, fd_.get());
  owner_ = std::thread::id();
  lock.unlock();
  afterUnlock();
}

void HostConnection::objectsChanged() {
  objectsSeen_ = true;
  // The thread that holds the connection sees to it before it lets go.
  if (heldHere()) return;
  ObjectThread::get().post([weak = std::weak_ptr<HostConnection>(self())] {
    if (auto connection = weak.lock()) connection->serveWaiting();
  });
}

void HostConnection::afterUnlock() {
  if (!wanted_.exchange(false)) return;
  ObjectThread::get().post([weak = std::weak_ptr<HostConnection>(self())] {
    if (auto connection = weak.lock()) connection->serveWaiting();
  });
}

bool HostConnection::isClosed() {
  if (closed_) return true;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // a transaction is using it
  // The object thread reads a connection that has objects handed out, and says when it closes.
  if (watchId_ != 0) return closed_;
  // A host never speaks unasked but to objects of ours, so anything to read now, or a hang-up,
  // means it is gone.
  pollfd p{fd_.get(), POLLIN, 0};
  if (retryOnEintr([&] { return ::poll(&p, 1, 0); }) != 0) closeLocked();
  return closed_;
}

void HostConnection::closeLocked() {
  std::shared_ptr<HostConnection> held;
  if (watchId_ != 0 && fd_.valid()) held = ObjectThread::get().forget(watchId_, fd_.get());
  fd_.reset();
  closed_ = true;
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
