// What waits to go out on one connection, in order: frames sent as far as the socket takes them,
// resumed when it has room. The first of the four jobs of flow.h, which it holds one of per
// connection.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

#include <ovix/parcel.h>
#include <ovix/status.h>

#include "wire/descriptors.h"
#include "wire/frame.h"

namespace ovix {

// A frame waiting to go out on a connection.
struct Outgoing {
  wire::FrameHeader header;
  Parcel payload;
  OwnedSocket connection;  // attached to the frame; ours alone until it has gone
  bool answer = true;      // an answer gates the peer's next request; a handover does not
};

// What a frame weighs against its receiver's user while it is not taken: its bytes, what the
// kernel adds to each message, and what a descriptor in flight counts for, so that a peer cannot
// pin much in many tiny frames.
size_t weightOf(const Outgoing& frame);

class Outbox {
 public:
  void push(Outgoing frame) { queue_.push_back(std::move(frame)); }
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  // Drops what waits, and what of it was sent part-way.
  void clear();

  // Sends what waits on `fd` without blocking: kOk once everything is out, kWouldBlock when the
  // socket took what it could. A frame whose descriptor the kernel will not pass costs that frame
  // alone: an answer goes without it, saying kNoResources, and a handover is dropped; `lost` is
  // told so, with why. Any other status is the connection's failure.
  status_t flush(int fd, const std::function<void(status_t why)>& lost);

 private:
  std::deque<Outgoing> queue_;
  std::optional<wire::FrameWriter> writer_;  // for queue_.front(), once it is being sent
};

}  // namespace ovix
