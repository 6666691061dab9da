// The peers that watch registrations: each is sent an event as a name is registered or removed.
//
// A watcher that stops reading pins at most kMostEventsOut events, and no more than its user's
// bound on what is not yet taken; past either it is told that it lost events, and sent no more.
#pragma once

#include <cstddef>
#include <vector>

#include "accounting/flow.h"
#include "peer.h"
#include "requests.h"

namespace ovix::servicemanager {

class Watchers {
 public:
  // As many as one user may register by default: one host leaving, names and all, is no loss.
  static constexpr size_t kMostEventsOut = 4096;

  // What a watcher's events weigh is charged to its user as answers are (Slot::kBytes).
  Watchers(Flow& flow, PeerDirectory& peers) : flow_(flow), peers_(peers) {}

  void add(PeerId id) { ids_.push_back(id); }
  void remove(PeerId id) { std::erase(ids_, id); }
  bool empty() const { return ids_.empty(); }
  // Sends `event` to every watcher; returns those that could not be written to.
  std::vector<PeerId> tell(const NameEvent& event);

 private:
  Flow& flow_;
  PeerDirectory& peers_;
  std::vector<PeerId> ids_;
};

}  // namespace ovix::servicemanager
