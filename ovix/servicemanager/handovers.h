// The connections the manager hands hosts for clients, bounded so that no crowd of one user's
// clients keeps anyone else from a busy host, and no user's hosts hold too many of the manager's
// descriptors (each handover is one, queued here or in flight to the host until it takes it).
#pragma once

#include <cstddef>
#include <string>

#include <ovix/status.h>

#include "accounting/ledger.h"
#include "peer.h"

namespace ovix::servicemanager {

class Handovers {
 public:
  // At most `perHost` handovers wait for one host, and any one user's clients hold at most a
  // quarter of them; root and the manager's own user have that quarter again past the bound. The
  // hosts of one user hold at most what `ledger` allows them of Slot::kHandovers between them.
  Handovers(Ledger& ledger, size_t perHost) : ledger_(ledger), perHost_(perHost) {}

  // Whether `client` may be handed one more connection to `host` now. kOk records it on the host,
  // until the host has taken everything it was sent (taken()); kNoResources, with the line to log
  // in `why`, when too many wait.
  status_t reserve(const Peer& client, Peer& host, std::string* why);
  // The host has taken every handover it was sent.
  static void taken(Peer& host) { host.handovers.clear(); }

  size_t share() const { return perHost_ / 4 > 0 ? perHost_ / 4 : 1; }

 private:
  Ledger& ledger_;
  const size_t perHost_;
};

}  // namespace ovix::servicemanager
