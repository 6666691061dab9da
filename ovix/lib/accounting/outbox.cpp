#include "accounting/outbox.h"

#include "wire/socket.h"

namespace ovix {
namespace {

// What the kernel adds to each message it holds, and what a descriptor in flight counts for.
constexpr size_t kMessageOverhead = 768;
constexpr size_t kDescriptorWeight = 4096;

}  // namespace

size_t weightOf(const Outgoing& frame) {
  const size_t messages = 1 + wire::continuationsFor(frame.payload.dataSize());
  return frame.payload.dataSize() + messages * (wire::headerSize(frame.header.version) + kMessageOverhead) +
         (frame.connection.valid() ? kDescriptorWeight : 0);
}

void Outbox::clear() {
  writer_.reset();
  queue_.clear();
}

status_t Outbox::flush(int fd, const std::function<void(status_t why)>& lost) {
  while (!queue_.empty()) {
    Outgoing& next = queue_.front();
    if (!writer_) {
      writer_.emplace(next.header, next.payload,
                      next.connection.valid() ? next.connection.get() : -1);
    }
    const status_t status = writer_->send(fd, /*nonBlocking=*/true);
    if (status == kWouldBlock) return status;
    if (status != kOk && status != kDeadObject && next.connection.valid() && !writer_->started()) {
      // The kernel would not take the descriptor (too many of ours in flight, or a peer that
      // refuses them): this frame alone pays for it.
      if (lost) lost(status);
      next.connection.reset();
      writer_.reset();
      if (next.answer) {
        next.header.status = kNoResources;
        next.payload.clear();
      } else {
        queue_.pop_front();
      }
      continue;
    }
    if (status != kOk) return status;
    // Gone out: the receiver holds its own copy of the connection, and ours is a plain close.
    UniqueFd sent = next.connection.release();
    writer_.reset();
    queue_.pop_front();
  }
  return kOk;
}

}  // namespace ovix
