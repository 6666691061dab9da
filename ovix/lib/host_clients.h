// A host's clients: the connections the manager handed over, each served one transaction at a
// time, with the one answer in flight of flow.h.
//
// What clients can make a host hold is bounded per connection and per user: a connection's next
// transaction is read only once the client has taken the reply to the last (one-way ones have
// none); a user's connections are at most a share of the host's descriptors; and what a user's
// clients leave held, half-received requests and replies not yet taken, at most bytesPerUser.
// Running out of any of it costs that connection or that user, never the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include <ovix/credentials.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "descriptors.h"
#include "flow.h"
#include "frame.h"
#include "ledger.h"
#include "poller.h"

namespace ovix {

struct HostLimits {
  size_t connections = 0;         // client connections in all
  size_t connectionsPerUser = 0;  // of one user; root and the host's own user are not held to it
  size_t bytesPerUser = 16 * 1024 * 1024;  // held for one user's clients, root and ours aside
};

class HostClients {
 public:
  // Handles one whole transaction: fills the reply and returns its status.
  using Dispatch =
      std::function<status_t(const wire::Frame& request, const Credentials& caller, Parcel* reply)>;

  // Ids of connections start at `firstId` and are never reused. `self` is the host's own user.
  HostClients(Poller& poller, HostLimits limits, uid_t self, uint64_t firstId);
  HostClients(const HostClients&) = delete;
  HostClients& operator=(const HostClients&) = delete;

  // A connection the manager handed over for the client `who`: served from now on, or closed at
  // once when the host or that user is at a limit (the client sees it closed).
  void admit(OwnedSocket connection, const Credentials& who);
  bool owns(uint64_t id) const { return clients_.contains(id); }
  // Handles an event on connection `id`: reads, serves through `dispatch`, replies.
  void handle(uint64_t id, uint32_t events, const Dispatch& dispatch);
  void closeAll();
  // The closer threads have closed something: users held back for them may be read again.
  void recheck();

  size_t size() const { return clients_.size(); }
  const HostLimits& limits() const { return limits_; }
  void setConnectionsPerUser(size_t count) {
    limits_.connectionsPerUser = count;
    ledger_.setMost(Slot::kConnections, count);
  }
  // What `user`'s clients hold of `slot` now.
  size_t used(uid_t user, Slot slot) const { return ledger_.used(user, slot); }

 private:
  struct Client {
    Client(OwnedSocket connection, const Credentials& caller, Charge held)
        : socket(std::move(connection)),
          who(caller),
          reader(wire::Descriptors::kRefused, caller.uid),
          seat(std::move(held)) {}

    OwnedSocket socket;
    Credentials who;
    wire::FrameReader reader;
    Charge seat;     // the connection itself
    Charge request;  // a request half received
    bool cutOff = false;
  };

  void serveOne(uint64_t id, uint32_t events, const Dispatch& dispatch);
  void cutOffUnwatched();
  void serve(uint64_t id, wire::Frame& request, status_t received, const Dispatch& dispatch);
  void cutOff(uint64_t id, Client& client);
  void drop(uint64_t id);

  Ledger ledger_;
  Flow flow_;
  HostLimits limits_;
  uint64_t nextId_;
  std::unordered_map<uint64_t, Client> clients_;
};

}  // namespace ovix
