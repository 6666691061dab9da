// One connection to the manager, and what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <ovix/credentials.h>
#include <ovix/string16.h>

#include "wire/descriptors.h"
#include "accounting/ledger.h"
#include "registry.h"

namespace ovix::servicemanager {

// What a peer is to the manager. Every peer starts as a client; one that registers a name becomes
// a host, and only a host is handed connections for clients; one that asks to watch is sent
// events and asks nothing more.
enum class Role { kClient, kHost, kWatcher };

// A connection handed to a host and not yet taken by it: what it costs the client's user's share
// of the host's queue, and the host's user.
struct Handover {
  Charge ofClientUser;  // in the host's queueShares
  Charge ofHostUser;    // in the manager's ledger
};

struct Peer {
  PeerId id = 0;
  OwnedSocket socket;
  Credentials who;
  Role role = Role::kClient;
  uint8_t version = 0;      // the protocol version of its first frame, kept to; 0 before it
  bool mayRegister = false;
  bool privileged = false;  // root or the manager's own user
  bool cutOff = false;      // no longer served; waits until it has taken what it was sent
  bool refused = false;     // never admitted: kept only until it has read its refusal
  Charge seat;              // its connection, against the user's connections
  Charge names;             // the names it holds, against the user's names
  size_t namesHeld = 0;
  std::vector<PeerId> hostsHandedTo;  // hosts this client has been given a connection to
  // As a host: each client user's share of its queue (made with the first handover), and the
  // connections sent that it may not have taken, charged to both.
  std::unique_ptr<Ledger> queueShares;
  std::vector<Handover> handovers;
  size_t eventsOut = 0;  // as a watcher: events sent that it may not have taken
  bool lost = false;     // as a watcher: told that it lost events; sent no more
};

// What happened to a name, for the watchers.
struct NameEvent {
  uint32_t kind = 0;  // manager::Event
  String16 name;
  PeerId host = 0;
  Credentials who;  // the host's
};

}  // namespace ovix::servicemanager
