#include "remote_binder.h"

#include <algorithm>
#include <chrono>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "socket.h"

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

}  // namespace

status_t exchange(int fd, const wire::FrameHeader& request, const Parcel& data, wire::Frame* reply,
                  bool* inStep, wire::Descriptors descriptors, int timeoutMs, int* armedMs) {
  int fresh = 0;
  int* armed = armedMs ? armedMs : &fresh;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  arm(fd, timeoutMs > 0 ? timeoutMs : 0, armed);
  // A blocking call that outlives the limit fails as one on a non-blocking socket would.
  const auto bounded = [timeoutMs](status_t status) {
    return status == kWouldBlock && timeoutMs > 0 ? kTimedOut : status;
  };
  // With a limit, the pieces of a large frame go out without blocking, and a full socket is waited
  // for with what is left of it: a peer that takes each piece just inside the limit must not get
  // the whole limit again for every piece.
  wire::FrameWriter writer(request, data);
  status_t status;
  while ((status = writer.send(fd, /*nonBlocking=*/timeoutMs > 0)) == kWouldBlock &&
         timeoutMs > 0) {
    const int64_t left = msUntil(deadline);
    pollfd room{fd, POLLOUT, 0};
    if (left <= 0 || retryOnEintr([&] { return ::poll(&room, 1, static_cast<int>(left)); }) == 0) {
      status = kTimedOut;
      break;
    }
  }
  // A frame refused before any of it went out leaves the connection as it was, unless the peer
  // has gone.
  *inStep = status == kOk || (!writer.started() && status != kDeadObject && status != kTimedOut);
  if (status != kOk || (request.flags & kFlagOneWay)) return status;
  wire::FrameReader reader(descriptors);
  do {
    if (timeoutMs > 0) {
      // What is left of the limit, once the send (or a piece) took a millisecond of it or more.
      const int64_t left = msUntil(deadline);
      if (left <= 0) {
        status = kTimedOut;
        break;
      }
      if (left < *armed) arm(fd, static_cast<int>(left), armed);
    }
    status = bounded(reader.read(fd, reply, /*nonBlocking=*/false));
  } while (status == kPending);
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

status_t HostConnection::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                                  uint32_t flags, int timeoutMs) {
  if (reply) reply->clear();
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  wire::Frame answer;
  if (reply) answer.payload = std::move(*reply);  // its buffer takes the reply
  // Waiting for another thread's transaction on this connection counts against the limit too.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (timeoutMs <= 0) {
    lock.lock();
  } else {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!lock.try_lock_until(deadline)) return kTimedOut;  // nothing was sent
    timeoutMs = static_cast<int>(std::max<int64_t>(msUntil(deadline), 1));
  }
  if (!fd_.valid()) return kDeadObject;
  wire::FrameHeader request;
  request.kind = wire::FrameKind::kTransaction;
  request.handle = handle;
  request.code = code;
  request.flags = flags;
  bool inStep;
  status_t status = exchange(fd_.get(), request, data, &answer, &inStep,
                             wire::Descriptors::kRefused, timeoutMs, &armedMs_);
  if (status == kOk) {
    if (flags & kFlagOneWay) return kOk;
    if (reply) *reply = std::move(answer.payload);
    return answer.header.status;
  }
  // A request refused before it went out (no memory for it, say) leaves the connection usable.
  // Once a reply may be lost, replies can no longer be paired with requests: the connection is
  // done, and the host counts as gone.
  if (inStep) return status;
  closeLocked();
  return status == kTimedOut ? kTimedOut : kDeadObject;
}

bool HostConnection::isClosed() {
  if (closed_) return true;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;  // a transaction is using it
  // A host never speaks unasked, so anything to read now, or a hang-up, means it is gone.
  pollfd p{fd_.get(), POLLIN, 0};
  if (retryOnEintr([&] { return ::poll(&p, 1, 0); }) != 0) closeLocked();
  return closed_;
}

void HostConnection::closeLocked() {
  fd_.reset();
  closed_ = true;
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  return connection_->transact(handle_, code, data, reply, flags);
}

status_t RemoteBinder::sendTransactionWithin(uint32_t code, const Parcel& data, Parcel* reply,
                                             uint32_t flags, int timeoutMs) {
  return connection_->transact(handle_, code, data, reply, flags, timeoutMs);
}

}  // namespace ovix
