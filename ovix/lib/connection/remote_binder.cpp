#include "connection/remote_binder.h"

#include <algorithm>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "client/object_thread.h"
#include "wire/socket.h"

namespace ovix {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds until `deadline`, rounded up; 0 or less once it has passed.
int64_t msUntil(Clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Makes blocking sends and receives on `fd` wait at most `ms` (0: as long as they take), unless
// `*armed` says they already do. A connection used with the same limit call after call pays for
// it once; polling before every call instead cost a tenth more than the call itself.
void arm(int fd, int ms, int* armed) {
  if (*armed == ms) return;
  const timeval limit{ms / 1000, (ms % 1000) * 1000};
  const bool set = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
                   ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
  *armed = set ? ms : -1;  // -1: not known, set it next time
}

// Sends what `writer` holds. With `limited`, without blocking: a full socket is waited for until
// `deadline`, and then kTimedOut; a peer that takes each piece just inside a limit must not get
// the whole limit again for every piece.
status_t sendBy(int fd, wire::FrameWriter& writer, bool limited, Clock::time_point deadline) {
  status_t status;
  while ((status = writer.send(fd, /*nonBlocking=*/limited)) == kWouldBlock && limited) {
    const int64_t left = msUntil(deadline);
    pollfd room{fd, POLLOUT, 0};
    if (left <= 0 || retryOnEintr([&] { return ::poll(&room, 1, static_cast<int>(left)); }) == 0) {
      return kTimedOut;
    }
  }
  return status;
}

}  // namespace

status_t exchange(int fd, const wire::FrameHeader& request, const Parcel& data, wire::Frame* reply,
                  bool* inStep, wire::Descriptors descriptors, int timeoutMs, int* armedMs,
                  wire::FrameReader* reader, const std::function<status_t(wire::Frame&)>* incoming) {
  int fresh = 0;
  int* armed = armedMs ? armedMs : &fresh;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  arm(fd, timeoutMs > 0 ? timeoutMs : 0, armed);
  // A blocking call that outlives the limit fails as one on a non-blocking socket would.
  const auto bounded = [timeoutMs](status_t status) {
    return status == kWouldBlock && timeoutMs > 0 ? kTimedOut : status;
  };
  wire::FrameWriter writer(request, data);
  status_t status = sendBy(fd, writer, timeoutMs > 0, deadline);
  // A frame refused before any of it went out leaves the connection as it was, unless the peer
  // has gone.
  *inStep = status == kOk || (!writer.started() && status != kDeadObject && status != kTimedOut);
  if (status != kOk || (request.flags & kFlagOneWay)) return status;
  wire::FrameReader own(descriptors);
  wire::FrameReader& in = reader ? *reader : own;
  for (;;) {
    do {
      if (timeoutMs > 0) {
        // What is left of the limit, once the send (or a piece) took a millisecond of it or more.
        const int64_t left = msUntil(deadline);
        if (left <= 0) {
          status = kTimedOut;
          break;
        }
        if (left < *armed || *armed <= 0) arm(fd, static_cast<int>(left), armed);
      }
      status = bounded(in.read(fd, reply, /*nonBlocking=*/false));
    } while (status == kPending);
    if (status != kOk || !incoming || reply->header.kind == wire::FrameKind::kReply) break;
    // A call back, or a release, from the peer while it works on ours.
    status = (*incoming)(*reply);
    if (status != kOk) break;
  }
  *inStep = status == kOk;
  if (status != kOk) return status;
  const wire::FrameHeader& header = reply->header;
  if (header.kind != wire::FrameKind::kReply || header.handle != request.handle ||
      header.code != request.code) {
    *inStep = false;
    return kProtocolError;
  }
  return kOk;
}

namespace {

// How long the replies and releases of one turn may wait, together, for room in the host's
// socket: a host that stops reading what we send it loses its connection, never a thread of ours
// for longer. The object thread serves every connection, so its turns get less.
constexpr int kSendLimitMs = 1000;
constexpr int kObjectThreadSendLimitMs = 250;

}  // namespace

HostConnection::~HostConnection() {
  if (watchId_ != 0 && fd_.valid()) ObjectThread::get().forget(watchId_, fd_.get());
}

status_t HostConnection::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags, int timeoutMs) {
  if (reply) reply->clear();
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  // A call made while this thread serves a call back from the host, inside its own call: the
  // thread holds the connection already, and the host waits for this call's reply.
  if (heldHere()) {
    if (depth_ >= kMaxNestedCalls) return kLimitExceeded;
    return transactLocked(handle, code, data, reply, flags, timeoutMs);
  }
  // Waiting for another thread's transaction on this connection counts against the limit too.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (timeoutMs <= 0) {
    lock.lock();
  } else {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!lock.try_lock_until(deadline)) return kTimedOut;  // nothing was sent
    timeoutMs = static_cast<int>(std::max<int64_t>(msUntil(deadline), 1));
  }
  owner_ = std::this_thread::get_id();
  // While this thread reads the connection, the object thread is not woken by what comes: the
  // reply, or a call back, is this thread's to read.
  if (watchId_ != 0 && fd_.valid()) ObjectThread::get().disarm(watchId_, fd_.get());
  sendBy_ = Clock::now() + std::chrono::milliseconds(kSendLimitMs);
  const status_t status = transactLocked(handle, code, data, reply, flags, timeoutMs);
  if (objectsSeen_) tidyLocked();
  if (watchId_ != 0 && fd_.valid()) ObjectThread::get().rearm(watchId_, fd_.get());
  owner_ = std::thread::id();
  lock.unlock();
  afterUnlock();
  return status;
}

status_t HostConnection::transactLocked(uint32_t handle, uint32_t code, const Parcel& data,
                                        Parcel* reply, uint32_t flags, int timeoutMs) {
  if (!fd_.valid()) return kDeadObject;
  wire::FrameHeader request;
  request.kind = wire::FrameKind::kTransaction;
  request.handle = handle;
  request.code = code;
  request.flags = flags;
  const Parcel* payload = &data;
  Parcel flat;
  std::vector<uint32_t> sent;
  if (!data.objects().empty()) {
    objectsSeen_ = true;
    const status_t status = objects_.flatten(data, this, &flat, &sent);
    if (status != kOk) return status;
    request.frameFlags = wire::kCarriesObjects;
    payload = &flat;
  }
  wire::Frame answer;
  if (reply) answer.payload = std::move(*reply);  // its buffer takes the reply
  const std::function<status_t(wire::Frame&)> incoming = [this](wire::Frame& frame) {
    return serveIncoming(frame);
  };
  bool inStep;
  status_t status = exchange(fd_.get(), request, *payload, &answer, &inStep,
                             wire::Descriptors::kRefused, timeoutMs, &armedMs_, &reader_,
                             objectsSeen_ ? &incoming : nullptr);
  if (!sent.empty() && status != kOk && inStep) objects_.cancel(sent);  // it never went out
  if (status == kOk) {
    if (flags & kFlagOneWay) return kOk;
    if (answer.header.frameFlags & wire::kCarriesObjects) {
      objectsSeen_ = true;
      // A reply whose objects cannot be taken is refused alone; the connection is still in step.
      status = objects_.unflatten(&answer.payload, shared_from_this());
      if (status != kOk) return status;
    }
    if (reply) *reply = std::move(answer.payload);
    return answer.header.status;
  }
  // A request refused before it went out (no memory for it, say) leaves the connection usable.
  // Once a reply may be lost, replies can no longer be paired with requests: the connection is
  // done, and the host counts as gone.
  if (inStep) return status;
  if (fd_.valid()) closeLocked();
  return status == kTimedOut ? kTimedOut : kDeadObject;
}

status_t HostConnection::serveIncoming(wire::Frame& frame) {
  const wire::FrameHeader header = frame.header;
  if (header.kind == wire::FrameKind::kRelease) {
    std::vector<sp<IBinder>> gone;  // dropped here, as this thread may
    return objects_.release(header.handle, header.code, &gone);
  }
  // A reply nobody waits for, or anything else a host does not send.
  if (header.kind != wire::FrameKind::kTransaction) return kProtocolError;
  status_t status = kOk;
  if (header.frameFlags & wire::kCarriesObjects) {
    status = objects_.unflatten(&frame.payload, shared_from_this());
  }
  const sp<IBinder> target = status == kOk ? objects_.exported(header.handle) : nullptr;
  if (status == kOk && !target) status = kDeadObject;  // never given, or let go
  Parcel reply;
  if (status == kOk && depth_ >= kMaxNestedCalls) status = kLimitExceeded;
  if (status == kOk) {
    ++depth_;
    status = target->sendTransaction(header.code, frame.payload, &reply, header.flags);
    --depth_;
  }
  // A call made while serving may have found the connection broken, and closed it.
  if (!fd_.valid()) return kDeadObject;
  if (header.flags & kFlagOneWay) return kOk;
  return replyLocked(header, status, reply);
}

status_t HostConnection::replyLocked(const wire::FrameHeader& request, status_t status,
                                     const Parcel& reply) {
  wire::FrameHeader header;
  header.kind = wire::FrameKind::kReply;
  header.handle = request.handle;
  header.code = request.code;
  header.status = status;
  const Parcel empty;
  const Parcel* payload = &reply;
  Parcel flat;
  if (!reply.objects().empty()) {
    // The service's own status stands unless its objects cannot go.
    std::vector<uint32_t> sent;
    const status_t flattened = objects_.flatten(reply, this, &flat, &sent);
    if (flattened == kOk) header.frameFlags = wire::kCarriesObjects;
    if (flattened != kOk) header.status = flattened;
    payload = flattened == kOk ? &flat : &empty;
  } else if (reply.dataSize() > wire::kMaxPayload) {
    header.status = kTooLarge;
    payload = &empty;
  }
  wire::FrameWriter writer(header, *payload);
  return sendBy(fd_.get(), writer, /*limited=*/true, sendBy_) == kOk ? kOk : kDeadObject;
}

status_t HostConnection::sendReleasesLocked() {
  for (const auto& [handle, count] : objects_.takeReleases()) {
    wire::FrameHeader header;
    header.kind = wire::FrameKind::kRelease;
    header.handle = handle;
    header.code = count;
    const Parcel empty;
    wire::FrameWriter writer(header, empty);
    if (sendBy(fd_.get(), writer, /*limited=*/true, sendBy_) != kOk) return kDeadObject;
  }
  return kOk;
}

void HostConnection::tidyLocked() {
  if (fd_.valid() && sendReleasesLocked() != kOk) closeLocked();
  if (!fd_.valid()) return;
  const bool handedOut = objects_.exportedCount() > 0;
  if (watchId_ == 0 && (handedOut || objects_.hasRecipients())) {
    watchId_ = ObjectThread::get().watch(fd_.get(), weak_from_this());
  }
  // Every thread that gets here holds a reference of its own, so this is never the last.
  if (handedOut && !keepAlive_) keepAlive_ = shared_from_this();
  if (!handedOut) keepAlive_.reset();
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
  ObjectThread::get().post([weak = weak_from_this()] {
    if (auto connection = weak.lock()) connection->serveWaiting();
  });
}

void HostConnection::afterUnlock() {
  if (!wanted_.exchange(false)) return;
  ObjectThread::get().post([weak = weak_from_this()] {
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
  if (watchId_ != 0 && fd_.valid()) ObjectThread::get().forget(watchId_, fd_.get());
  fd_.reset();
  closed_ = true;
  std::vector<sp<IBinder>> gone;
  std::vector<ObjectTable::Notice> notices = objects_.end(&gone);
  if (notices.empty() && gone.empty() && !keepAlive_) return;
  // Recipients are told on the object thread, and what was handed out is dropped there, without
  // this connection's lock: either may run code of any kind.
  ObjectThread::get().post([notices = std::move(notices), gone = std::move(gone),
                            self = std::move(keepAlive_)]() mutable {
    for (auto& notice : notices) notice.recipient->objectDied(notice.who);
    notices.clear();
    gone.clear();
  });
}

RemoteBinder::~RemoteBinder() {
  ObjectTable& table = peer_->objects();
  if (!imported_) {
    table.forgetRecipients(this);
  } else if (table.dropProxy(handle_, this)) {
    peer_->objectsChanged();
  }
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  return peer_->transact(handle_, code, data, reply, flags, 0);
}

status_t RemoteBinder::sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                             uint32_t flags, int timeoutMs) {
  return peer_->transact(handle_, code, data, reply, flags, timeoutMs);
}

status_t RemoteBinder::watchDeath(const sp<DeathRecipient>& recipient) {
  const status_t status = peer_->objects().watch(this, recipient);
  if (status == kOk) peer_->objectsChanged();
  return status;
}

status_t RemoteBinder::unwatchDeath(const sp<DeathRecipient>& recipient) {
  return peer_->objects().unwatch(this, recipient);
}

}  // namespace ovix
