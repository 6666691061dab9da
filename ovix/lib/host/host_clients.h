// A host's clients: the connections the manager handed over (client_connection.h), each served
// one transaction at a time, with the one answer in flight of flow.h.
//
// What clients can make a host hold is bounded per connection and per user: a connection's next
// transaction is read only once the client has taken the reply to the last (one-way ones have
// none); a user's connections are at most a share of the host's descriptors; and what a user's
// clients leave held, half-received requests and replies not yet taken, at most bytesPerUser.
// Running out of any of it costs that connection or that user, never the host.
//
// Objects travel on the connections both ways (object_table.h): a client's objects arrive as
// proxies whose calls go back over its connection, bounded per connection and, with ours that it
// holds, per user (objectsPerUser). A call to a client's object is made on the serving thread: a
// one-way call is queued (at most kMaxQueuedCalls a connection not yet taken by its socket; past
// that it is dropped and counted, and the caller told kLimitExceeded); a two-way call waits for
// its reply with a limit, serving every connection meanwhile (pump), so that the client may call
// back from inside it and nobody else waits for it (wait_stack.h). A call whose client does not
// answer in time ends with kTimedOut: on a connection of protocol version 4 alone, its late reply
// dropped when it comes (lateReplies()); on one of version 3 the client is cut off, as its late
// reply could never be told from the next.
//
// On a connection of version 4 a client may send up to kMostUntaken transactions before it takes
// their replies; on one of version 3, one (the one answer in flight of flow.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <ovix/credentials.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "accounting/flow.h"
#include "accounting/ledger.h"
#include "host/call_inbox.h"
#include "host/client_connection.h"
#include "host/wait_stack.h"
#include "wire/descriptors.h"
#include "wire/frame.h"
#include "wire/poller.h"

namespace ovix {

struct HostLimits {
  size_t connections = 0;         // client connections in all
  size_t connectionsPerUser = 0;  // of one user; root and the host's own user are not held to it
  size_t bytesPerUser = 16 * 1024 * 1024;  // held for one user's clients, root and ours aside
  size_t objectsPerUser = 4096;            // objects on one user's connections, both ways
};

// One-way calls to a client's objects that may wait for its socket to take them.
inline constexpr size_t kMaxQueuedCalls = 64;
// Replies (and calls of ours) a version 4 client connection may leave untaken before its next
// transaction waits unread in the kernel.
inline constexpr size_t kMostUntaken = 16;

// Made with std::make_shared: its connections refer to it weakly, so that a proxy of a client's
// object kept past the host finds it gone.
class HostClients : public std::enable_shared_from_this<HostClients> {
 public:
  // Hands one whole transaction to `target`: fills the reply and returns its status.
  using Dispatch = std::function<status_t(const sp<IBinder>& target, const wire::Frame& request,
                                          const Credentials& caller, Parcel* reply)>;
  // The host's registered objects, by handle (null for none).
  using Services = std::function<sp<IBinder>(uint32_t handle)>;
  // Serves one turn of the host's event loop, waiting at most `timeoutMs`.
  using Pump = std::function<void(int timeoutMs)>;

  // Ids of connections start at `firstId` and are never reused. `self` is the host's own user.
  HostClients(Poller& poller, HostLimits limits, uid_t self, uint64_t firstId,
              Services services = nullptr, Pump pump = nullptr);
  ~HostClients();
  HostClients(const HostClients&) = delete;
  HostClients& operator=(const HostClients&) = delete;

  // A connection the manager handed over for the client `who`: served from now on, or closed at
  // once when the host or that user is at a limit (the client sees it closed).
  // It speaks protocol `version`, as the manager said.
  void admit(OwnedSocket connection, const Credentials& who, uint8_t version = wire::kVersion3);
  bool owns(uint64_t id) const { return clients_.contains(id); }
  // Handles an event on connection `id`: reads, serves through `dispatch`, replies.
  void handle(uint64_t id, uint32_t events, const Dispatch& dispatch);
  void closeAll();
  // The closer threads have closed something: users held back for them may be read again.
  void recheck();
  // Sends what releases wait, on the connections that have any (and on no other: a turn costs
  // what waits, never a walk over every client). Returns how many connections it visited.
  size_t tidyObjects();
  // The calls other threads made (inbox().event() is readable): made now, on the serving thread.
  void takeInbox();
  CallInbox& inbox() { return *inbox_; }
  // Whether releases wait to be sent.
  bool untidy() const { return !untidy_.empty(); }
  // Releases wait on connection `id`.
  void setUntidy(uint64_t id);
  // One-way calls dropped because a client did not take them.
  uint64_t droppedCalls() const { return droppedCalls_; }
  // Replies to calls given up, dropped when they came (version 4).
  uint64_t lateReplies() const { return lateReplies_; }

  size_t size() const { return clients_.size(); }
  const HostLimits& limits() const { return limits_; }
  void setConnectionsPerUser(size_t count) {
    limits_.connectionsPerUser = count;
    ledger_.setMost(Slot::kConnections, count);
  }
  // What `user`'s clients hold of `slot` now.
  size_t used(uid_t user, Slot slot) const { return ledger_.used(user, slot); }

 private:
  friend class ClientConnection;

  // A call to one of `client`'s objects, on the serving thread (see above): what is checked
  // before its objects are counted, and how it goes out and waits.
  status_t beforeCall(ClientConnection& client, uint32_t flags);
  status_t exchange(ClientConnection& client, Outgoing request, int timeoutMs, wire::Frame* reply,
                    bool* sent);
  bool roomForObjects(const ClientConnection& client) const;
  void recount(ClientConnection& client);

  void serveOne(uint64_t id, uint32_t events, const Dispatch& dispatch);
  void cutOffUnwatched();
  void serve(ClientConnection& client, wire::Frame& request, status_t received,
             const Dispatch& dispatch);
  // A reply, or a release, from a client.
  bool take(ClientConnection& client, wire::Frame& frame);
  status_t sendReleases(ClientConnection& client);
  void cutOff(ClientConnection& client);
  void drop(uint64_t id);

  Ledger ledger_;
  Flow flow_;
  HostLimits limits_;
  uint64_t nextId_;
  Services services_;
  Pump pump_;
  std::shared_ptr<CallInbox> inbox_;
  std::unordered_map<uint64_t, std::shared_ptr<ClientConnection>> clients_;
  WaitStack waits_;               // two-way calls to clients waiting on the stack
  std::vector<uint64_t> untidy_;  // connections whose releases wait, each once
  uint64_t droppedCalls_ = 0;
  uint64_t lateReplies_ = 0;
};

}  // namespace ovix
