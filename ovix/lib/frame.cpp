#include "frame.h"

#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "coding.h"
#include "descriptor_reaper.h"
#include "socket.h"

namespace ovix::wire {
namespace {

constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

// The descriptors a message brought: whatever the frame does not keep goes to closeSoon, on every
// path out, since a peer chose them and closing one here could block.
struct PeerDescriptors {
  std::vector<UniqueFd>& fds;
  ~PeerDescriptors() {
    for (UniqueFd& fd : fds) closeSoon(std::move(fd));
  }
};

// Writes the payload into a new memfd and seals it, so the receiver can trust its size and
// contents while it reads.
status_t makePayloadMemfd(const Parcel& payload, UniqueFd* out) {
  UniqueFd fd(::memfd_create("ovix-payload", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return statusFromErrno(errno);
  const uint8_t* p = payload.data();
  size_t left = payload.dataSize();
  while (left > 0) {
    ssize_t n = retryOnEintr([&] { return ::write(fd.get(), p, left); });
    if (n <= 0) return n < 0 ? statusFromErrno(errno) : kUnknownError;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, kRequiredSeals | F_SEAL_SEAL) != 0) {
    return statusFromErrno(errno);
  }
  *out = std::move(fd);
  return kOk;
}

status_t readPayloadMemfd(int fd, size_t size, Parcel* payload) {
  struct stat info;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals || ::fstat(fd, &info) != 0 ||
      info.st_size < 0 || static_cast<size_t>(info.st_size) != size) {
    return kProtocolError;
  }
  uint8_t* buffer = payload->prepareForReceive(size);
  if (!buffer) return kNoMemory;
  size_t done = 0;
  while (done < size) {
    ssize_t n = retryOnEintr(
        [&] { return ::pread(fd, buffer + done, size - done, static_cast<off_t>(done)); });
    if (n <= 0) return kProtocolError;
    done += static_cast<size_t>(n);
  }
  payload->setDataSize(size);
  return kOk;
}

}  // namespace

Frame::~Frame() {
  closeSoon(std::move(connection));
}

void encodeHeader(const FrameHeader& header, uint8_t* out) {
  using coding::storeLe32;
  storeLe32(out, kFrameMagic);
  out[4] = kFrameVersion;
  out[5] = static_cast<uint8_t>(header.kind);
  out[6] = header.frameFlags;
  out[7] = 0;
  storeLe32(out + 8, header.handle);
  storeLe32(out + 12, header.code);
  storeLe32(out + 16, header.flags);
  storeLe32(out + 20, static_cast<uint32_t>(header.status));
  storeLe32(out + 24, header.payloadSize);
}

status_t decodeHeader(const uint8_t* bytes, size_t count, FrameHeader* header) {
  using coding::loadLe32;
  // A version 1 peer's header is shorter, so its frames fail here too: refused as malformed.
  if (count < kHeaderSize || loadLe32(bytes) != kFrameMagic || bytes[4] != kFrameVersion ||
      bytes[7] != 0) {
    return kProtocolError;
  }
  const uint8_t kind = bytes[5];
  if (kind < static_cast<uint8_t>(FrameKind::kTransaction) ||
      kind > static_cast<uint8_t>(FrameKind::kGreeting)) {
    return kProtocolError;
  }
  if ((bytes[6] & ~(kPayloadInMemfd | kCarriesConnection)) != 0) return kProtocolError;
  header->kind = static_cast<FrameKind>(kind);
  header->frameFlags = bytes[6];
  header->handle = loadLe32(bytes + 8);
  header->code = loadLe32(bytes + 12);
  header->flags = loadLe32(bytes + 16);
  header->status = static_cast<int32_t>(loadLe32(bytes + 20));
  header->payloadSize = loadLe32(bytes + 24);
  return header->payloadSize > kMaxPayload ? kTooLarge : kOk;
}

// The common end of decoding: `frame->header` is decoded and `frame->payload` holds the inline
// bytes; checks that the descriptors match what the header announces and keeps the ones it uses.
static status_t finishFrame(bool truncated, std::vector<UniqueFd>& fds, Frame* frame) {
  frame->connection.reset();
  const FrameHeader& header = frame->header;
  if (truncated) return kTooLarge;  // longer than any inline payload may be
  const bool inMemfd = header.frameFlags & kPayloadInMemfd;
  const bool carriesConnection = header.frameFlags & kCarriesConnection;
  if (fds.size() != size_t{inMemfd} + size_t{carriesConnection}) return kProtocolError;
  if (inMemfd) {
    if (frame->payload.dataSize() != 0) return kProtocolError;
    status_t status = readPayloadMemfd(fds.front().get(), header.payloadSize, &frame->payload);
    if (status != kOk) return status;
  } else if (frame->payload.dataSize() != header.payloadSize) {
    return kProtocolError;
  }
  if (carriesConnection) frame->connection = std::move(fds.back());
  return kOk;
}

status_t decodeFrame(const uint8_t* bytes, size_t count, bool truncated, std::vector<UniqueFd> fds,
                     Frame* frame) {
  const PeerDescriptors unkept{fds};
  frame->payload.clear();
  frame->connection.reset();
  status_t status = decodeHeader(bytes, count, &frame->header);
  if (status != kOk) return status;
  status = frame->payload.setData(bytes + kHeaderSize, count - kHeaderSize);
  if (status != kOk) return status;
  return finishFrame(truncated, fds, frame);
}

status_t sendFrame(int fd, FrameHeader header, const Parcel& payload, int connection,
                   bool nonBlocking) {
  if (payload.dataSize() > kMaxPayload) return kTooLarge;
  UniqueFd memfd;
  header.frameFlags = 0;
  header.payloadSize = static_cast<uint32_t>(payload.dataSize());
  iovec iov[2];
  uint8_t headerBytes[kHeaderSize];
  iov[0] = {headerBytes, kHeaderSize};
  iov[1] = {const_cast<uint8_t*>(payload.data()), payload.dataSize()};
  size_t iovCount = payload.dataSize() > 0 ? 2 : 1;
  if (payload.dataSize() > kMaxInlinePayload) {
    status_t status = makePayloadMemfd(payload, &memfd);
    if (status != kOk) return status;
    header.frameFlags |= kPayloadInMemfd;
    iovCount = 1;
  }
  int fds[kMaxFrameFds];
  size_t fdCount = 0;
  if (memfd.valid()) fds[fdCount++] = memfd.get();
  if (connection >= 0) {
    header.frameFlags |= kCarriesConnection;
    fds[fdCount++] = connection;
  }
  encodeHeader(header, headerBytes);

  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = iovCount;
  if (fdCount > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fdCount * sizeof(int));
    cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(fdCount * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds, fdCount * sizeof(int));
  }
  const int flags = MSG_NOSIGNAL | (nonBlocking ? MSG_DONTWAIT : 0);
  ssize_t sent = retryOnEintr([&] { return ::sendmsg(fd, &message, flags); });
  return sent < 0 ? statusFromErrno(errno) : kOk;
}

status_t receiveFrame(int fd, Frame* frame, bool nonBlocking) {
  // The header goes to a buffer of its own and the payload straight into the parcel.
  uint8_t headerBytes[kHeaderSize];
  // Without memory for a payload the message is still taken, header only, so that a receiver out
  // of memory can answer or drop it rather than find it waiting again at once.
  uint8_t* payloadBuffer = frame->payload.prepareForReceive(kMaxInlinePayload);
  iovec iov[2] = {{headerBytes, kHeaderSize}, {payloadBuffer, kMaxInlinePayload}};
  // Room for every descriptor one message can carry (the kernel's SCM_MAX_FD), so that nothing
  // is truncated: extras are taken and closed here. A smaller buffer is not safe everywhere:
  // user-mode emulators receive into a larger buffer of their own and leak what does not fit.
  constexpr size_t kMostDescriptorsPerMessage = 253;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptorsPerMessage)];
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = payloadBuffer ? 2 : 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const int flags = MSG_CMSG_CLOEXEC | (nonBlocking ? MSG_DONTWAIT : 0);
  ssize_t received = retryOnEintr([&] { return ::recvmsg(fd, &message, flags); });
  if (received < 0) return statusFromErrno(errno);

  std::vector<UniqueFd> fds;
  const PeerDescriptors unkept{fds};
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg; cmsg = CMSG_NXTHDR(&message, cmsg)) {
    if (cmsg->cmsg_level != SOL_SOCKET || cmsg->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received_fd;
      std::memcpy(&received_fd, CMSG_DATA(cmsg) + i * sizeof(int), sizeof(int));
      fds.emplace_back(received_fd);
    }
  }
  if (received == 0 && fds.empty()) return kDeadObject;  // orderly close

  const auto count = static_cast<size_t>(received);
  if (count < kHeaderSize) return kProtocolError;
  status_t status = decodeHeader(headerBytes, kHeaderSize, &frame->header);
  if (status != kOk) return status;
  if (!payloadBuffer) return kNoMemory;
  frame->payload.setDataSize(count - kHeaderSize);
  // The kernel could not give us every descriptor that came (we are out of them): the message is
  // lost, but the header is good, so the receiver can answer it or drop it alone.
  if (message.msg_flags & MSG_CTRUNC) {
    frame->payload.clear();
    return kNoResources;
  }
  return finishFrame(message.msg_flags & MSG_TRUNC, fds, frame);
}

status_t awaitGreeting(int fd, int timeoutMs) {
  pollfd ready{fd, POLLIN, 0};
  const int polled = retryOnEintr([&] { return ::poll(&ready, 1, timeoutMs); });
  if (polled < 0) return statusFromErrno(errno);
  if (polled == 0) return kProtocolError;
  Frame greeting;
  status_t status = receiveFrame(fd, &greeting, /*nonBlocking=*/true);
  if (status == kOk && greeting.header.kind != FrameKind::kGreeting) status = kProtocolError;
  return status == kOk ? status_t(greeting.header.status) : status;
}

bool trustedManager(int fd, const std::string& path, uid_t* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  *peer = credentials.uid;
  if (credentials.uid == 0 || credentials.uid == ::geteuid()) return true;
  struct stat info;
  return ::stat(folderOf(path).c_str(), &info) == 0 && info.st_uid == credentials.uid;
}

UniqueFd connectToManager(const std::string& path, PosixError* error) {
  UniqueFd fd = connectSeqpacket(path, error);
  if (!fd.valid()) return fd;
  uid_t peer = 0;
  if (!trustedManager(fd.get(), path, &peer)) {
    if (error) {
      *error = {EPERM, kPermissionDenied,
                path + ": the service manager there runs as uid " + std::to_string(peer) +
                    ", which is not root, you, or the owner of its folder; not trusting it"};
    }
    return UniqueFd();
  }
  const status_t status = awaitGreeting(fd.get());
  if (status == kOk) return fd;
  const char* what = status == kDeadObject      ? "the service manager hung up at once"
                     : status == kProtocolError ? "what answers there is not a service manager"
                                                : "the service manager refused the connection";
  if (error) *error = {0, status, path + ": " + what + " (" + statusName(status) + ")"};
  return UniqueFd();
}

}  // namespace ovix::wire
