/*
 * Does the steps both ends of a connection share. A call that comes goes through prepare, serve,
 * then answer; a call made goes through call, which builds the frame with request, hands it to the
 * subclass's exchange, and reads the reply with takeAnswer. Objects in either direction pass
 * through the ObjectTable by way of flatten and unflatten, each followed by objectsCounted.
 * Releases the other end made come in through takeRelease, releaseFrames turns this end's releases
 * into frames, and end empties the table and passes the death notices and dropped objects to
 * afterEnd.
 */
#include "connection/connection.h"

namespace ovix {

status_t Connection::prepare(wire::Frame& request, sp<IBinder>* target) {
  if (request.header.frameFlags & wire::kCarriesObjects) {
    const status_t status = unflatten(request);
    if (status != kOk) return status;
  }
  *target = objects_.exported(request.header.handle);
  // A handle never exported, or already released, finds no target and is answered kDeadObject.
  return *target ? kOk : kDeadObject;  // never given, or let go of
}

status_t Connection::serve(wire::Frame& request, const sp<IBinder>& target,
                           const Dispatch& dispatch, Parcel* reply) {
  const status_t status = dispatch(target, request, reply);
  request.payload.clear();  // the proxies it brought go now, unless the service kept them
  return status;
}

Outgoing Connection::answer(const wire::FrameHeader& request, status_t status, Parcel reply) {
  Outgoing out;
  out.header.kind = wire::FrameKind::kReply;
  out.header.handle = request.handle;
  out.header.code = request.code;
  out.header.id = request.id;  // what it answers
  out.header.status = status;
  // Objects are put on the wire through the table; plain data is moved across.
  if (!reply.objects().empty()) {
    // The service's own status stands unless its objects cannot go.
    std::vector<uint32_t> sent;
    const status_t flattened = flatten(reply, &out, &sent);
    if (flattened != kOk) {
      out.header.status = flattened;
      out.payload.clear();
    }
  } else {
    out.payload = std::move(reply);
  }
  // Checked after the objects' table is added to the payload, so a reply that only grows past the
  // limit with it is refused too, with an empty payload.
  if (out.payload.dataSize() > wire::kMaxPayload) {
    out.payload.clear();
    out.header.status = kTooLarge;
  }
  return out;
}

status_t Connection::beforeCall(uint32_t) {
  return kOk;
}

status_t Connection::request(uint32_t handle, uint32_t code, const Parcel& data, uint32_t flags,
                             Outgoing* out, std::vector<uint32_t>* sent) {
  status_t status = beforeCall(flags);
  if (status != kOk) return status;
  out->header.kind = wire::FrameKind::kTransaction;
  out->header.handle = handle;
  out->header.code = code;
  out->header.flags = flags;
  // A parcel without objects is copied as it is, with no table and no kCarriesObjects flag.
  return data.objects().empty() ? out->payload.copyFrom(data) : flatten(data, out, sent);
}

status_t Connection::takeAnswer(wire::Frame& answer, Parcel* reply) {
  status_t status;
  // The reply's own status is returned only once its objects have been taken in.
  if ((answer.header.frameFlags & wire::kCarriesObjects) && (status = unflatten(answer)) != kOk) {
    return status;
  }
  if (reply) *reply = std::move(answer.payload);
  return answer.header.status;
}

status_t Connection::call(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                          uint32_t flags, int timeoutMs) {
  Outgoing out;
  std::vector<uint32_t> sent;
  status_t status = request(handle, code, data, flags, &out, &sent);
  if (status != kOk) return status;
  wire::Frame answer;
  if (reply) answer.payload = std::move(*reply);  // its buffer takes the reply
  bool wentOut = false;
  status = exchange(std::move(out), timeoutMs, &answer, &wentOut);
  if (status != kOk) {
    // Handles counted as sent for a frame that never left are uncounted, so the other end is never
    // expected to release them.
    if (!wentOut && !sent.empty()) objects_.cancel(sent);
    return status;
  }
  // A one-way call has no reply to read.
  if (flags & kFlagOneWay) return kOk;
  return takeAnswer(answer, reply);
}

status_t Connection::flatten(const Parcel& data, Outgoing* out, std::vector<uint32_t>* sent) {
  if (!roomForObjects()) return kLimitExceeded;
  const status_t status = objects_.flatten(data, this, &out->payload, sent);
  if (status != kOk) return status;
  out->header.frameFlags = wire::kCarriesObjects;
  objectsCounted();
  return kOk;
}

status_t Connection::unflatten(wire::Frame& frame) {
  const status_t status =
      roomForObjects() ? objects_.unflatten(&frame.payload, shared_from_this()) : kLimitExceeded;
  // Called after every attempt, successful or not, so the subclass can recount.
  objectsCounted();
  return status;
}

std::vector<Outgoing> Connection::releaseFrames() {
  std::vector<Outgoing> frames;
  for (const auto& [handle, count] : objects_.takeReleases()) {
    Outgoing release;
    release.header.kind = wire::FrameKind::kRelease;
    release.header.handle = handle;
    // The count of references let go of travels in the code field.
    release.header.code = count;
    release.answer = false;
    frames.push_back(std::move(release));
  }
  return frames;
}

status_t Connection::takeRelease(const wire::FrameHeader& release) {
  // Objects whose last reference went are dropped when this vector goes, after release has
  // unlocked the table.
  std::vector<sp<IBinder>> gone;  // dropped here, once the table is let go of
  const status_t status = objects_.release(release.handle, release.code, &gone);
  if (status == kOk) objectsCounted();
  return status;
}

void Connection::end() {
  std::vector<sp<IBinder>> gone;
  std::vector<ObjectTable::Notice> notices = objects_.end(&gone);
  afterEnd(std::move(notices), std::move(gone));
}

}  // namespace ovix
