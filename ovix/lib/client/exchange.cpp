#include "client/exchange.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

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

}  // namespace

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

status_t exchangeFrames(int fd, const wire::FrameHeader& request, const Parcel& data,
                        wire::Frame* reply, bool* inStep, wire::Descriptors descriptors,
                        int timeoutMs, int* armedMs, wire::FrameReader* reader,
                        const std::function<status_t(wire::Frame&)>* incoming) {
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
      header.code != request.code || header.version != request.version ||
      header.id != request.id) {
    *inStep = false;
    return kProtocolError;
  }
  return kOk;
}

}  // namespace ovix
