#include "wire/frame.h"

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/uio.h>

#include "wire/coding.h"
#include "wire/socket.h"

namespace ovix::wire {
namespace {

// Room for every descriptor one message can carry (the kernel's SCM_MAX_FD), so that none is
// ever dropped for want of room: a descriptor the kernel drops is closed in the receiving thread,
// which is just what must not happen. (User-mode emulators also leak what does not fit.)
constexpr size_t kMostDescriptorsPerMessage = 253;

std::vector<PeerDescriptor> adopt(std::vector<UniqueFd> fds, uid_t sender) {
  std::vector<PeerDescriptor> adopted;
  adopted.reserve(fds.size());
  for (UniqueFd& fd : fds) adopted.emplace_back(std::move(fd), sender);
  return adopted;
}

size_t pieceAfter(size_t total, size_t received) {
  const size_t left = total - received;
  return left < kMaxInlinePayload ? left : kMaxInlinePayload;
}

}  // namespace

size_t encodeHeader(const FrameHeader& header, uint8_t* out) {
  using coding::storeLe32;
  storeLe32(out, kFrameMagic);
  out[4] = header.version;
  out[5] = static_cast<uint8_t>(header.kind);
  out[6] = header.frameFlags;
  out[7] = 0;
  storeLe32(out + 8, header.handle);
  storeLe32(out + 12, header.code);
  storeLe32(out + 16, header.flags);
  storeLe32(out + 20, static_cast<uint32_t>(header.status));
  storeLe32(out + 24, header.payloadSize);
  if (header.version < kVersion4) return kHeaderSize;
  storeLe32(out + 28, header.id);
  storeLe32(out + 32, static_cast<uint32_t>(header.chain));
  storeLe32(out + 36, static_cast<uint32_t>(header.chain >> 32));
  return kHeaderSizeV4;
}

status_t decodeHeader(const uint8_t* bytes, size_t count, FrameHeader* header) {
  using coding::loadLe32;
  // Other versions' peers fail here: refused as malformed (the reader tells them apart).
  if (count < kHeaderSize || loadLe32(bytes) != kFrameMagic ||
      (bytes[4] != kVersion3 && bytes[4] != kVersion4) || count < headerSize(bytes[4]) ||
      bytes[7] != 0) {
    return kProtocolError;
  }
  const uint8_t kind = bytes[5];
  if (kind < static_cast<uint8_t>(FrameKind::kTransaction) ||
      kind > static_cast<uint8_t>(FrameKind::kRelease)) {
    return kProtocolError;
  }
  if ((bytes[6] & ~(kCarriesConnection | kCarriesObjects)) != 0) return kProtocolError;
  // Objects travel only in transactions and their replies.
  if ((bytes[6] & kCarriesObjects) && kind != static_cast<uint8_t>(FrameKind::kTransaction) &&
      kind != static_cast<uint8_t>(FrameKind::kReply)) {
    return kProtocolError;
  }
  header->version = bytes[4];
  header->kind = static_cast<FrameKind>(kind);
  header->frameFlags = bytes[6];
  header->handle = loadLe32(bytes + 8);
  header->code = loadLe32(bytes + 12);
  header->flags = loadLe32(bytes + 16);
  header->status = static_cast<int32_t>(loadLe32(bytes + 20));
  header->payloadSize = loadLe32(bytes + 24);
  header->id = 0;
  header->chain = 0;
  if (header->version >= kVersion4) {
    header->id = loadLe32(bytes + 28);
    header->chain = loadLe32(bytes + 32) | uint64_t{loadLe32(bytes + 36)} << 32;
  }
  return header->payloadSize > kMaxPayload ? kTooLarge : kOk;
}

Parcel versionsPayload(const Versions& versions) {
  Parcel payload;
  discard(payload.writeUint32(versions.lowest), "a fresh parcel takes two words");
  discard(payload.writeUint32(versions.highest), "a fresh parcel takes two words");
  return payload;
}

bool readVersions(const Parcel& payload, Versions* versions) {
  if (payload.dataSize() == 0) {
    *versions = Versions{3, 3};  // a version 3 manager's greeting says nothing
    return true;
  }
  // Words after the two are for later versions to add: read past.
  ParcelReader in(payload);
  Versions read;
  if (in.readUint32(&read.lowest) != kOk || in.readUint32(&read.highest) != kOk ||
      read.lowest > read.highest || read.highest > 255) {
    return false;
  }
  *versions = read;
  return true;
}

uint8_t chooseVersion(const Versions& theirs) {
  const uint32_t highest = std::min(theirs.highest, kOurVersions.highest);
  const uint32_t lowest = std::max(theirs.lowest, kOurVersions.lowest);
  return lowest <= highest ? static_cast<uint8_t>(highest) : 0;
}

std::string versionMismatch(const Versions& theirs) {
  const std::string spoken = theirs.lowest == theirs.highest
                                 ? "version " + std::to_string(theirs.lowest)
                                 : "versions " + std::to_string(theirs.lowest) + " to " +
                                       std::to_string(theirs.highest);
  const std::string ours = kOurVersions.lowest == kOurVersions.highest
                               ? "version " + std::to_string(kOurVersions.lowest)
                               : "versions " + std::to_string(kOurVersions.lowest) + " to " +
                                     std::to_string(kOurVersions.highest);
  return "the service manager speaks protocol " + spoken + "; this program speaks " + ours;
}

namespace {

// A header of this protocol's shape but another version: a peer that speaks another version, not
// one that sends garbage.
bool ofAnotherVersion(const uint8_t* header) {
  return coding::loadLe32(header) == kFrameMagic && header[4] != kVersion3 &&
         header[4] != kVersion4;
}

}  // namespace

size_t continuationsFor(size_t payloadSize) {
  if (payloadSize <= kMaxInlinePayload) return 0;
  return (payloadSize - kMaxInlinePayload + kMaxInlinePayload - 1) / kMaxInlinePayload;
}

uint8_t* FrameReader::destination(size_t* room) {
  if (!midFrame()) {
    *room = kMaxInlinePayload;
    return partial_.payload.prepareForReceive(kMaxInlinePayload);
  }
  *room = pieceAfter(partial_.header.payloadSize, received_);
  if (dropping_ != kOk) return partial_.payload.prepareForReceive(kMaxInlinePayload);
  uint8_t* data = partial_.payload.growForReceive(received_ + *room);
  return data ? data + received_ : nullptr;
}

status_t FrameReader::fail(status_t status) {
  partial_ = Frame();
  received_ = 0;
  expected_ = 0;
  dropping_ = kOk;
  return status;
}

status_t FrameReader::read(int fd, Frame* frame, bool nonBlocking) {
  // A new frame goes into the caller's buffer, when it has one: a caller that reads one large
  // reply after another copies nothing, and faults in no fresh pages, for the next.
  if (!midFrame()) partial_.payload = std::move(frame->payload);
  size_t room = 0;
  uint8_t* payload = destination(&room);
  // Room for the longest header: the first bytes of a version 3 payload land in its tail, and are
  // moved to the payload's buffer once the version is known (accept).
  iovec iov[2] = {{header_, kHeaderSizeV4}, {payload, room}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptorsPerMessage)];
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = payload ? 2 : 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const int flags = MSG_CMSG_CLOEXEC | (nonBlocking ? MSG_DONTWAIT : 0);
  const ssize_t received = retryOnEintr([&] { return ::recvmsg(fd, &message, flags); });
  if (received < 0) {
    const int error = errno;
    return error == EAGAIN ? kWouldBlock : statusFromErrno(error);
  }
  std::vector<UniqueFd> fds;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg; cmsg = CMSG_NXTHDR(&message, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received_fd;
      std::memcpy(&received_fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      fds.emplace_back(received_fd);
    }
  }
  if (received == 0 && fds.empty()) return fail(kDeadObject);  // an orderly close
  if (!payload && static_cast<size_t>(received) >= kHeaderSize) {
    // No memory for the payload: the header alone was taken.
    const std::vector<PeerDescriptor> unkept = adopt(std::move(fds), sender_);
    FrameHeader header;
    if (decodeHeader(header_, static_cast<size_t>(received), &header) == kProtocolError) {
      return fail(kProtocolError);
    }
    frame->header = header;
    frame->payload.clear();
    return fail(kNoMemory);
  }
  return accept(static_cast<size_t>(received), message.msg_flags & MSG_TRUNC,
                message.msg_flags & MSG_CTRUNC, std::move(fds), payload, room, frame);
}

status_t FrameReader::add(const uint8_t* bytes, size_t count, bool truncated,
                          std::vector<UniqueFd> fds, Frame* frame) {
  size_t room = 0;
  uint8_t* payload = destination(&room);
  if (!payload) return fail(kNoMemory);
  // As read() scatters a message: the longest header first, then the payload's buffer.
  const size_t head = count < kHeaderSizeV4 ? count : kHeaderSizeV4;
  std::memcpy(header_, bytes, head);
  size_t piece = count - head;
  if (piece > room) {
    piece = room;
    truncated = true;
  }
  if (piece > 0) std::memcpy(payload, bytes + head, piece);
  return accept(head + piece, truncated, false, std::move(fds), payload, room, frame);
}

status_t FrameReader::accept(size_t count, bool truncated, bool controlTruncated,
                             std::vector<UniqueFd> fds, uint8_t* payload, size_t room,
                             Frame* frame) {
  // Whatever the frame does not keep is disposed of on every path out.
  std::vector<PeerDescriptor> unkept = adopt(std::move(fds), sender_);
  if (count < kHeaderSize) return fail(kProtocolError);
  FrameHeader header;
  status_t decoded = decodeHeader(header_, count, &header);
  if (decoded != kProtocolError && header.version < kVersion4) {
    // A shorter header: what followed it in the message came to the header's tail. The message
    // may be no longer than the header and the room the payload had.
    const size_t tail = std::min(count, kHeaderSizeV4) - kHeaderSize;
    if (count > kHeaderSize + room) {
      truncated = true;
    } else if (tail > 0 && payload) {
      std::memmove(payload + tail, payload, count - kHeaderSize - tail);
      std::memcpy(payload, header_ + kHeaderSize, tail);
    }
  }
  if (decoded == kOk && header.payloadSize > most_) decoded = kTooLarge;
  // The manager sends nothing larger than one message: one that announces more is not it.
  if (decoded == kTooLarge && descriptors_ == Descriptors::kFromManager && !midFrame()) {
    decoded = kProtocolError;
  }
  if (decoded == kProtocolError) {
    return fail(!midFrame() && ofAnotherVersion(header_) ? kVersionMismatch : kProtocolError);
  }
  const size_t piece = truncated ? 0 : count - headerSize(header.version);
  // Only the manager attaches descriptors; from anyone else one is a breach of the protocol.
  if (descriptors_ == Descriptors::kRefused && (!unkept.empty() || controlTruncated)) {
    return fail(kProtocolError);
  }

  if (midFrame()) {
    if (header.kind != FrameKind::kContinuation || header.frameFlags != 0 || truncated ||
        header.version != partial_.header.version ||
        !unkept.empty() || header.payloadSize != piece ||
        piece != pieceAfter(partial_.header.payloadSize, received_)) {
      return fail(kProtocolError);
    }
    received_ += piece;
    if (--expected_ > 0) return kPending;
    if (dropping_ != kOk) {
      const status_t status = dropping_;
      frame->header = partial_.header;
      frame->payload.clear();
      frame->connection.reset();
      return fail(status);
    }
    partial_.payload.setDataSize(received_);
    *frame = std::move(partial_);
    return fail(kOk);
  }

  if (header.kind == FrameKind::kContinuation) return fail(kProtocolError);
  if (truncated) {
    // Longer than any message may be.
    frame->header = header;
    frame->payload.clear();
    return fail(kTooLarge);
  }
  const bool carries = header.frameFlags & kCarriesConnection;
  if (unkept.size() != (carries && !controlTruncated ? 1u : 0u) ||
      piece != pieceAfter(header.payloadSize, 0)) {
    return fail(kProtocolError);
  }
  partial_.header = header;
  partial_.connection.reset();
  if (carries && !controlTruncated) partial_.connection = OwnedSocket(unkept.back().release());
  received_ = piece;
  expected_ = continuationsFor(header.payloadSize);
  // A frame over the limit, or one whose descriptor this process could not take (it is out of
  // them): every piece is read and dropped, and the header says what to answer.
  dropping_ = decoded == kTooLarge ? kTooLarge : controlTruncated ? kNoResources : kOk;
  if (dropping_ != kOk) partial_.connection.reset();
  if (expected_ > 0) {
    if (dropping_ == kOk && !partial_.payload.growForReceive(header.payloadSize)) {
      dropping_ = kNoMemory;
    }
    partial_.payload.setDataSize(dropping_ == kOk ? received_ : 0);
    return kPending;
  }
  if (dropping_ != kOk) {
    const status_t status = dropping_;
    frame->header = header;
    frame->payload.clear();
    return fail(status);
  }
  partial_.payload.setDataSize(received_);
  *frame = std::move(partial_);
  return fail(kOk);
}

FrameWriter::FrameWriter(const FrameHeader& header, const Parcel& payload, int connection)
    : header_(header), payload_(&payload), connection_(connection) {}

status_t FrameWriter::send(int fd, bool nonBlocking) {
  const size_t total = payload_->dataSize();
  if (total > kMaxPayload) return kTooLarge;
  const int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
  while (!done_) {
    FrameHeader header;
    if (!pieceSent_) {
      header = header_;
      header.frameFlags = static_cast<uint8_t>((header_.frameFlags & kCarriesObjects) |
                                               (connection_ >= 0 ? kCarriesConnection : 0));
      header.payloadSize = static_cast<uint32_t>(total);
    } else {
      header.kind = FrameKind::kContinuation;
    }
    const size_t piece = pieceAfter(total, sent_);
    if (pieceSent_) header.payloadSize = static_cast<uint32_t>(piece);
    header.version = header_.version;
    uint8_t headerBytes[kHeaderSizeV4];
    const size_t headerLength = encodeHeader(header, headerBytes);
    const iovec iov[2] = {{headerBytes, headerLength},
                          {const_cast<uint8_t*>(payload_->data()) + sent_, piece}};
    const bool attach = !pieceSent_ && connection_ >= 0;
    if (sendWithDescriptors(fd, iov, piece > 0 ? 2 : 1, &connection_, attach ? 1 : 0, flags) < 0) {
      const int error = errno;
      return error == EAGAIN ? kWouldBlock : statusFromErrno(error);
    }
    pieceSent_ = true;
    sent_ += piece;
    done_ = sent_ == total;
  }
  return kOk;
}

status_t sendFrame(int fd, const FrameHeader& header, const Parcel& payload, int connection,
                   bool nonBlocking) {
  if (nonBlocking && payload.dataSize() > kMaxInlinePayload) return kInvalidOperation;
  FrameWriter writer(header, payload, connection);
  return writer.send(fd, nonBlocking);
}

status_t receiveFrame(int fd, Frame* frame, Descriptors descriptors, bool nonBlocking) {
  FrameReader reader(descriptors);
  status_t status;
  do {
    status = reader.read(fd, frame, nonBlocking);
  } while (status == kPending);
  return status;
}

namespace {

int64_t millisecondsOf(Deadline::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace

uint32_t deadlineWord(const Deadline& deadline) {
  const std::optional<Deadline::Clock::time_point> end = deadline.end();
  if (!end) return 0;
  // Rounded up, so that the callee never sees more time than the caller gives.
  const auto ms = static_cast<uint32_t>(millisecondsOf(*end + std::chrono::microseconds(999)));
  return ms == 0 ? 1 : ms;
}

Deadline deadlineOf(uint32_t word) {
  if (word == 0) return Deadline();
  const auto now = Deadline::Clock::now();
  // The point within 2^31 ms of now whose low bits these are: one machine, one monotonic clock.
  const auto ahead = static_cast<int32_t>(word - static_cast<uint32_t>(millisecondsOf(now)));
  const auto truncated = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  return Deadline::at(truncated + std::chrono::milliseconds(ahead));
}

}  // namespace ovix::wire
