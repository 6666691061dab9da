// The frame decoder on arbitrary messages, with and without descriptors attached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says whether the message was cut short and what came with it.
  const uint8_t control = data[0];
  std::vector<ovix::UniqueFd> fds;
  for (int i = 0; i < (control >> 1) % 4; ++i) {
    // A real, small memfd: sealed or not as the input says, so the seal and size checks run.
    ovix::UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (::ftruncate(fd.get(), (control >> 3) % 2 ? 16 : 8) != 0) return 0;
    if (control & 0x20) ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    fds.push_back(std::move(fd));
  }
  ovix::wire::Frame frame;
  const ovix::status_t status =
      ovix::wire::decodeFrame(data + 1, size - 1, control & 1, std::move(fds), &frame);
  if (status == ovix::kOk) {
    // A decoded frame is within the limits it claims.
    if (frame.payload.dataSize() != frame.header.payloadSize) __builtin_trap();
    if (frame.payload.dataSize() > ovix::wire::kMaxPayload) __builtin_trap();
    if (frame.connection.valid() !=
        bool(frame.header.frameFlags & ovix::wire::kCarriesConnection)) {
      __builtin_trap();
    }
  }
  return 0;
}
