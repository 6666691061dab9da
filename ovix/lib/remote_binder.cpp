#include "remote_binder.h"

#include <chrono>
#include <optional>

#include <poll.h>

#include "socket.h"

namespace ovix {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`, or `deadline` passes (none: waits as long as it takes).
bool readyBefore(int fd, short events, const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return true;  // the call itself waits
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the call says what is wrong
  }
}

}  // namespace

status_t exchange(int fd, const wire::FrameHeader& request, const Parcel& data, wire::Frame* reply,
                  bool* inStep, wire::Descriptors descriptors, int timeoutMs) {
  std::optional<Clock::time_point> deadline;
  if (timeoutMs > 0) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool waits = !deadline;
  wire::FrameWriter writer(request, data);
  status_t status;
  while ((status = writer.send(fd, !waits)) == kWouldBlock) {
    if (!readyBefore(fd, POLLOUT, deadline)) {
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
    status = readyBefore(fd, POLLIN, deadline) ? reader.read(fd, reply, !waits) : kTimedOut;
  } while (status == kPending || status == kWouldBlock);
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
  // Waiting for another thread's transaction on this connection counts against the limit too.
  std::unique_lock lock(mutex_, std::defer_lock);
  if (timeoutMs <= 0) {
    lock.lock();
  } else {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!lock.try_lock_until(deadline)) return kTimedOut;  // nothing was sent
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    timeoutMs = left.count() > 0 ? static_cast<int>(left.count()) : 1;
  }
  if (!fd_.valid()) return kDeadObject;
  wire::FrameHeader request;
  request.kind = wire::FrameKind::kTransaction;
  request.handle = handle;
  request.code = code;
  request.flags = flags;
  wire::Frame answer;
  bool inStep;
  status_t status =
      exchange(fd_.get(), request, data, &answer, &inStep, wire::Descriptors::kRefused, timeoutMs);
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
