#include "remote_binder.h"

#include <poll.h>

#include "socket.h"

namespace ovix {

status_t exchange(int fd, const wire::FrameHeader& request, const Parcel& data, wire::Frame* reply,
                  bool* inStep, wire::Descriptors descriptors) {
  wire::FrameWriter writer(request, data);
  status_t status = writer.send(fd, /*nonBlocking=*/false);
  // A frame refused before any of it went out leaves the connection as it was, unless the peer
  // has gone.
  *inStep = status == kOk || (!writer.started() && status != kDeadObject);
  if (status != kOk || (request.flags & kFlagOneWay)) return status;
  status = wire::receiveFrame(fd, reply, descriptors);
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
                                  uint32_t flags) {
  if (reply) reply->clear();
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  std::lock_guard lock(mutex_);
  if (!fd_.valid()) return kDeadObject;
  wire::FrameHeader request;
  request.kind = wire::FrameKind::kTransaction;
  request.handle = handle;
  request.code = code;
  request.flags = flags;
  wire::Frame answer;
  bool inStep;
  status_t status = exchange(fd_.get(), request, data, &answer, &inStep);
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
  return kDeadObject;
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

}  // namespace ovix
