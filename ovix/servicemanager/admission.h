// Who gets a connection to the manager served. The decision takes plain values (who connected, as
// the kernel says, and how many connections are open), so it is tested without a second user.
#pragma once

#include <cstddef>
#include <string>

#include <ovix/credentials.h>
#include <ovix/status.h>

#include "accounting/ledger.h"

namespace ovix::servicemanager {

struct AdmissionLimits {
  size_t connections = 0;        // at once, of everyone but root and the manager's own user
  size_t privilegedReserve = 0;  // past `connections`, kept for root and the manager's own user
};

class Admission {
 public:
  Admission(Ledger& ledger, AdmissionLimits limits) : ledger_(ledger), limits_(limits) {}

  // Whether a connection of `who` is served, with `open` connections open now: kOk, and `seat`
  // holds its charge (Slot::kConnections, limited by the ledger) for as long as it stays; else the
  // refusal to greet it with (kLimitExceeded) and, in `why`, the line to log. `closesHeldBack` is
  // what the user's peers keep waiting for a closer thread when that holds the user back
  // (roomForClosesOf), else 0.
  status_t admit(const Credentials& who, size_t open, size_t closesHeldBack, Charge* seat,
                 std::string* why);

  const AdmissionLimits& limits() const { return limits_; }

 private:
  Ledger& ledger_;
  const AdmissionLimits limits_;
};

}  // namespace ovix::servicemanager
