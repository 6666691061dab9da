/*
 * Checks one connection in a fixed order. The overall cap, raised by the reserve for privileged
 * users, comes first, then any held-back closes, and only then the per-user ledger charge. A
 * refusal by either of the first two checks leaves the ledger untouched.
 */
#include "admission.h"

namespace ovix::servicemanager {

status_t Admission::admit(const Credentials& who, size_t open, size_t closesHeldBack, Charge* seat,
                          std::string* why) {
  const std::string pid = std::to_string(who.pid);
  const bool privileged = ledger_.isPrivileged(who.uid);
  // With connections 100 and privilegedReserve 4, other users are refused once 100 are open, and
  // root once 104 are.
  const size_t most = limits_.connections + (privileged ? limits_.privilegedReserve : 0);
  if (open >= most) {
    *why = "connection limit (" + std::to_string(limits_.connections) + ") reached; refusing pid " +
           pid;
    return kLimitExceeded;
  }
  if (closesHeldBack > 0) {
    *why = "uid " + std::to_string(who.uid) + " has " + std::to_string(closesHeldBack) +
           " of its descriptors waiting to be closed; refusing pid " + pid;
    return kLimitExceeded;
  }
  if (ledger_.charge(seat, who.uid, Slot::kConnections, 1) != kOk) {
    *why = "uid " + std::to_string(who.uid) + " reached the limit of " +
           std::to_string(ledger_.limit(Slot::kConnections).most) + " connections; refusing pid " +
           pid;
    return kLimitExceeded;
  }
  return kOk;
}

}  // namespace ovix::servicemanager
