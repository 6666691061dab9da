#include "handovers.h"

#include <algorithm>

namespace ovix::servicemanager {

status_t Handovers::reserve(const Peer& client, Peer& host, std::string* why) {
  const size_t waiting = host.handovers.size();
  const size_t ofClientUser = static_cast<size_t>(
      std::count_if(host.handovers.begin(), host.handovers.end(),
                    [&](const Handover& h) { return h.clientUser == client.who.uid; }));
  const bool full = client.privileged ? waiting >= perHost_ + share()
                                      : waiting >= perHost_ || ofClientUser >= share();
  Handover handover;
  handover.clientUser = client.who.uid;
  handover.forPrivileged = client.privileged;
  const Quota ofHostUser{perHostUser_, Exempt::kRootAndSelf};
  if (full ||
      ledger_.charge(&handover.ofHostUser, host.who.uid, Slot::kHandovers, 1, ofHostUser) != kOk) {
    *why = "host pid " + std::to_string(host.who.pid) + " has " + std::to_string(waiting) +
           " connections waiting; refused one for pid " + std::to_string(client.who.pid);
    return kNoResources;
  }
  host.handovers.push_back(std::move(handover));
  return kOk;
}

}  // namespace ovix::servicemanager
