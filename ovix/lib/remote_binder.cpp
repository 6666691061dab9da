#include "remote_binder.h"

#include "frame.h"

namespace ovix {

status_t transact(int fd, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                  status_t* replyStatus, UniqueFd* attached) {
  *replyStatus = kOk;
  wire::FrameHeader header;
  header.kind = wire::FrameKind::kTransaction;
  header.code = code;
  header.flags = flags;
  status_t status = wire::sendFrame(fd, header, data);
  if (status != kOk || (flags & kFlagOneWay)) return status;

  wire::Frame frame;
  status = wire::receiveFrame(fd, &frame);
  if (status == kOk && frame.header.kind != wire::FrameKind::kReply) status = kProtocolError;
  if (status != kOk) return status;
  if (attached) *attached = std::move(frame.connection);
  if (reply) *reply = std::move(frame.payload);
  *replyStatus = frame.header.status;
  return kOk;
}

status_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
  if (reply) reply->clear();
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  std::lock_guard lock(mutex_);
  if (!connection_.valid()) return kDeadObject;
  status_t replyStatus;
  status_t status = transact(connection_.get(), code, data, reply, flags, &replyStatus);
  if (status == kOk) return replyStatus;
  // Once a reply is lost or garbled the connection cannot be trusted to pair replies with
  // requests again: treat the object as gone. A refused send (too large) leaves it usable.
  if (status != kTooLarge && status != kNoMemory) {
    connection_.reset();
    status = kDeadObject;
  }
  if (reply) reply->clear();
  return status;
}

}  // namespace ovix
