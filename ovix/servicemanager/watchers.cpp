#include "watchers.h"

#include <chrono>

#include "manager_protocol.h"

namespace ovix::servicemanager {
namespace {

// What one event weighs against its watcher's user, about: its bytes and the kernel's own.
constexpr size_t kEventWeight = 1024;

}  // namespace

std::vector<PeerId> Watchers::tell(const NameEvent& event) {
  std::vector<PeerId> broken;
  if (ids_.empty()) return broken;
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto timeMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
  for (PeerId id : ids_) {
    Peer* watcher = peers_.find(id);
    if (!watcher || watcher->cutOff || watcher->lost) continue;
    if (peers_.drained(id)) watcher->eventsOut = 0;
    Outgoing frame;
    frame.header.kind = wire::FrameKind::kEvent;
    // Past its bound it is told so, once, and sent nothing more.
    if (watcher->eventsOut >= kMostEventsOut ||
        !ledger_.fits(watcher->who.uid, Slot::kBytes, kEventWeight, quota_)) {
      frame.header.code = manager::kLost;
      watcher->lost = true;
    } else {
      frame.header.code = event.kind;
      status_t status = frame.payload.writeString16(event.name);
      if (status == kOk) status = manager::writeOwner(frame.payload, event.host, event.who);
      if (status == kOk) status = manager::writeUint64(frame.payload, timeMs);
      if (status != kOk) continue;
    }
    ++watcher->eventsOut;
    if (flow_.send(id, std::move(frame)) != kOk) broken.push_back(id);
  }
  return broken;
}

}  // namespace ovix::servicemanager
