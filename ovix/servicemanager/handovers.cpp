/*
 * Queues a handover on the host only when three checks pass: the length of the host's queue, the
 * client user's share in a per-host ledger made on first use, and the host user's charge in the
 * shared ledger.
 */
#include "handovers.h"

namespace ovix::servicemanager {

status_t Handovers::reserve(const Peer& client, Peer& host, std::string* why) {
  const size_t waiting = host.handovers.size();
  const bool privileged = ledger_.isPrivileged(client.who.uid);
  if (!host.queueShares) {
    host.queueShares = std::make_unique<Ledger>(
        ledger_.self(), std::initializer_list<std::pair<Slot, Limit>>{
                            {Slot::kHandovers, {share(), Exempt::kPrivileged}}});
  }
  Handover handover;
  // With perHost 16, share() is 4, so clients of other users are refused at 16 waiting and
  // privileged ones at 20.
  if (waiting >= perHost_ + (privileged ? share() : 0) ||
      host.queueShares->charge(&handover.ofClientUser, client.who.uid, Slot::kHandovers, 1) !=
          kOk ||
      ledger_.charge(&handover.ofHostUser, host.who.uid, Slot::kHandovers, 1) != kOk) {
    *why = "host pid " + std::to_string(host.who.pid) + " has " + std::to_string(waiting) +
           " connections waiting; refused one for pid " + std::to_string(client.who.pid);
    return kNoResources;
  }
  host.handovers.push_back(std::move(handover));
  return kOk;
}

}  // namespace ovix::servicemanager
