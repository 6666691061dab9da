// The frame reader on arbitrary sequences of messages, with and without descriptors attached, as
// a peer and as the manager.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says whose reader this is; then each message is a control byte (cut short, how
  // many descriptors came with it), a 24-bit length and that many bytes.
  const bool fromManager = data[0] & 1;
  ovix::wire::FrameReader reader(fromManager ? ovix::wire::Descriptors::kFromManager
                                             : ovix::wire::Descriptors::kRefused);
  size_t at = 1;
  while (at + 4 <= size) {
    const uint8_t control = data[at];
    size_t length = data[at + 1] | size_t{data[at + 2]} << 8 | size_t{data[at + 3]} << 16;
    at += 4;
    if (length > size - at) length = size - at;
    std::vector<ovix::UniqueFd> fds;
    for (int i = 0; i < (control >> 1) % 3; ++i) {
      fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ovix::wire::Frame frame;
    const ovix::status_t status =
        reader.add(data + at, length, control & 1, std::move(fds), &frame);
    at += length;
    if (status == ovix::kOk) {
      // A frame put together is within the limits it claims.
      if (frame.payload.dataSize() != frame.header.payloadSize) __builtin_trap();
      if (frame.payload.dataSize() > ovix::wire::kMaxPayload) __builtin_trap();
      if (frame.connection.valid() && !fromManager) __builtin_trap();
    }
    if (reader.bytesHeld() > ovix::wire::kMaxPayload) __builtin_trap();
  }
  return 0;
}
