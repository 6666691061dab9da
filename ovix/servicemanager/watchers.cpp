/*
 * Passes one name event to every listed watcher through the flow accounting, as an event frame
 * holding the name, its owner and the time in milliseconds since the epoch. A watcher that is
 * already at kMostEventsOut events not yet drained, or whose send the quota refuses, is sent one
 * lost frame instead and marked lost, so later calls skip it. The ids whose send failed are
 * returned.
 */
#include "watchers.h"

#include <chrono>

#include "wire/manager_protocol.h"

namespace ovix::servicemanager {

std::vector<PeerId> Watchers::tell(const NameEvent& event) {
  std::vector<PeerId> broken;
  if (ids_.empty()) return broken;
  // Read once, so every watcher gets the same time for one event.
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto timeMs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count());
  for (PeerId id : ids_) {
    Peer* watcher = peers_.find(id);
    if (!watcher || watcher->cutOff || watcher->lost) continue;
    if (peers_.drained(id)) watcher->eventsOut = 0;
    Outgoing frame;
    frame.header.kind = wire::FrameKind::kEvent;
    frame.header.code = event.kind;
    status_t status = frame.payload.writeString16(event.name);
    if (status == kOk) status = manager::writeOwner(frame.payload, event.host, event.who);
    if (status == kOk) status = manager::writeUint64(frame.payload, timeMs);
    if (status != kOk) continue;
    if (watcher->eventsOut < kMostEventsOut) {
      status = flow_.send(id, std::move(frame), /*onlyWithinQuota=*/true);
    } else {
      status = kLimitExceeded;
    }
    // Past its bound, or its user's, it is told so, once, and sent nothing more.
    if (status == kLimitExceeded) {
      Outgoing lost;
      lost.header.kind = wire::FrameKind::kEvent;
      lost.header.code = manager::kLost;
      watcher->lost = true;
      status = flow_.send(id, std::move(lost));
    }
    ++watcher->eventsOut;
    if (status != kOk) broken.push_back(id);
  }
  return broken;
}

}  // namespace ovix::servicemanager
