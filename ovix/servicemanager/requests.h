// The manager's requests: register, look up, list, connect, who owns a name, watch
// (docs/protocol.md). Each takes the peer that asks and its request, and says what to send: the
// reply, and for a lookup or connect that makes a new connection, the handover of its other end to
// the host, and what the watchers are to be told. Nothing here reads or writes
// a peer's socket, so the policy is tested in one process with made-up users.
#pragma once

#include <cstdint>
#include <vector>

#include <ovix/status.h>

#include "accounting/flow.h"
#include "wire/frame.h"
#include "handovers.h"
#include "accounting/ledger.h"
#include "log.h"
#include "manager_limits.h"
#include "peer.h"
#include "registry.h"

namespace ovix::servicemanager {

// The peers the requests may name: the server's.
class PeerDirectory {
 public:
  virtual Peer* find(PeerId id) = 0;
  // Whether everything sent to `id` has been taken by it.
  virtual bool drained(PeerId id) = 0;

 protected:
  ~PeerDirectory() = default;
};

struct Answer {
  Outgoing reply;
  PeerId host = 0;    // when not 0, `handover` goes to this host before the reply goes out
  Outgoing handover;  // a connection frame for the host
  std::vector<NameEvent> events;  // what the watchers are to be told
};

class Requests {
 public:
  Requests(Registry& registry, Ledger& ledger, Handovers& handovers, PeerLog& log,
           const Limits& limits, const Policy& policy, PeerDirectory& peers)
      : registry_(registry),
        ledger_(ledger),
        handovers_(handovers),
        log_(log),
        limits_(limits),
        policy_(policy),
        peers_(peers) {}

  // The answer to one request of `peer` (a transaction frame).
  Answer handle(Peer& peer, const wire::Frame& request);

  // Whether a peer of `uid` may register names.
  bool mayRegister(uid_t uid) const;

 private:
  status_t registerName(Peer& peer, const wire::Frame& request, Answer* answer);
  void ownerOf(const wire::Frame& request, Answer* answer);
  status_t watch(Peer& peer);
  void lookUp(Peer& peer, const wire::Frame& request, Answer* answer);
  void connect(Peer& peer, const wire::Frame& request, Answer* answer);
  // A page of names; `withOwners`, each with the host that holds it (and perhaps of one host).
  void list(const wire::Frame& request, Answer* answer, bool withOwners);
  // Makes a new connection between `client` and `host`: the host's end goes in the handover, the
  // client's is attached to the reply. kNoResources when the host has too many waiting, or the
  // manager is out of descriptors.
  status_t handOver(Peer& client, Peer& host, Answer* answer);

  Registry& registry_;
  Ledger& ledger_;
  Handovers& handovers_;
  PeerLog& log_;
  const Limits& limits_;
  const Policy& policy_;
  PeerDirectory& peers_;
};

}  // namespace ovix::servicemanager
