// A host's clients: the connections the manager handed over, each served one transaction at a
// time, with the one answer in flight of flow.h.
//
// What clients can make a host hold is bounded per connection and per user: a connection's next
// transaction is read only once the client has taken the reply to the last (one-way ones have
// none); a user's connections are at most a share of the host's descriptors; and what a user's
// clients leave held, half-received requests and replies not yet taken, at most bytesPerUser.
// Running out of any of it costs that connection or that user, never the host.
//
// Objects travel on the connections both ways (object_table.h): a client's objects arrive as
// proxies whose calls go back over its connection (ClientPeer), bounded per connection and, with
// ours that it holds, per user (objectsPerUser). A call to a client's object is made on the
// serving thread: a one-way call is queued (at most kMaxQueuedCalls a connection not yet taken by
// its socket; past that it is dropped and counted, and the caller told kLimitExceeded); a two-way
// call waits for its reply with a limit, serving every connection meanwhile (pump), so that the
// client may call back from inside it and nobody else waits for it. A client that does not
// answer in time is cut off: its late reply could never be told from the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ovix/credentials.h>
#include <ovix/deadline.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "wire/descriptors.h"
#include "accounting/flow.h"
#include "wire/frame.h"
#include "accounting/ledger.h"
#include "connection/object_table.h"
#include "wire/poller.h"
#include "wire/unique_fd.h"

namespace ovix {

struct HostLimits {
  size_t connections = 0;         // client connections in all
  size_t connectionsPerUser = 0;  // of one user; root and the host's own user are not held to it
  size_t bytesPerUser = 16 * 1024 * 1024;  // held for one user's clients, root and ours aside
  size_t objectsPerUser = 4096;            // objects on one user's connections, both ways
};

// One-way calls to a client's objects that may wait for its socket to take them.
inline constexpr size_t kMaxQueuedCalls = 64;
// How long a two-way call to a client's object waits when its caller set no limit.
inline constexpr int kDefaultClientCallMs = 5000;

class HostClients;

// Calls to clients' objects made on threads other than the serving thread, waiting for the
// serving thread to make them (it alone touches the connections). Shared with every ClientPeer,
// so that a proxy kept past its host finds it closed rather than gone.
class CallInbox {
 public:
  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    status_t status = kOk;
    Parcel reply;
  };
  struct Call {
    uint64_t peer = 0;
    uint32_t handle = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    Parcel data;
    Deadline end;
    std::shared_ptr<Result> result;  // null for a one-way call
  };
  // Calls that may wait at once; past it, a call is refused with kLimitExceeded.
  static constexpr size_t kMostWaiting = 1024;

  CallInbox();
  int event() const { return event_.get(); }
  bool onServingThread() const { return serving_.load() == std::this_thread::get_id(); }
  void setServingThread() { serving_ = std::this_thread::get_id(); }
  // From any thread: makes the call through the serving thread and waits for it (two-way, at
  // most `timeoutMs`, or kDefaultClientCallMs).
  status_t call(uint64_t peer, uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                uint32_t flags, int timeoutMs);
  // From any thread: releases wait to be sent on connection `peer`.
  void askForTidy(uint64_t peer);
  // On the serving thread: what waits, and the connections whose releases wait.
  std::deque<Call> take(std::vector<uint64_t>* untidy);
  void close();

 private:
  void wake();
  UniqueFd event_;
  std::atomic<std::thread::id> serving_{};
  std::mutex mutex_;
  std::deque<Call> calls_;
  std::unordered_set<uint64_t> untidy_;  // at most one entry a connection
  bool closed_ = false;
};

// A client connection as the proxies of the client's objects see it. It outlives the connection
// (a service may keep a proxy as long as it likes): once the connection is gone, every call
// answers kDeadObject.
class ClientPeer : public Peer {
 public:
  ClientPeer(HostClients* clients, std::shared_ptr<CallInbox> inbox, uint64_t id)
      : clients_(clients), inbox_(std::move(inbox)), id_(id) {}
  status_t transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                    uint32_t flags, int timeoutMs) override;
  void objectsChanged() override;
  ObjectTable& objects() override { return objects_; }
  uint64_t id() const { return id_; }
  void detach() { clients_ = nullptr; }

 private:
  HostClients* clients_;  // null once the connection is gone; used on the serving thread only
  const std::shared_ptr<CallInbox> inbox_;
  const uint64_t id_;
  ObjectTable objects_;
};

class HostClients {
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
  void admit(OwnedSocket connection, const Credentials& who);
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
  // Calls the client object `handle` of connection `id`, on the serving thread (see above).
  status_t callClient(uint64_t id, uint32_t handle, uint32_t code, const Parcel& data,
                      Parcel* reply, uint32_t flags, int timeoutMs);
  // Whether releases wait to be sent.
  bool untidy() const { return !untidy_.empty(); }
  // Releases wait on connection `id`.
  void setUntidy(uint64_t id);
  // One-way calls dropped because a client did not take them.
  uint64_t droppedCalls() const { return droppedCalls_; }

  size_t size() const { return clients_.size(); }
  const HostLimits& limits() const { return limits_; }
  void setConnectionsPerUser(size_t count) {
    limits_.connectionsPerUser = count;
    ledger_.setMost(Slot::kConnections, count);
  }
  // What `user`'s clients hold of `slot` now.
  size_t used(uid_t user, Slot slot) const { return ledger_.used(user, slot); }

 private:
  // A two-way call to a client's object, waiting on the serving thread's stack.
  struct Wait {
    uint32_t handle = 0;
    uint32_t code = 0;
    uid_t user = 0;  // the client's
    Deadline end;
    bool done = false;
    Deadline grace;  // once done: how long a wait on top of it may still go on
    wire::Frame reply;
  };
  // How long another user's wait may go on once a wait of root's (or the host's own user's) under
  // it has its reply: root's call is kept from returning only that long by it.
  static constexpr int kGraceOverAnsweredMs = 100;
  // Two-way calls waiting at once for the clients of one user, and for all users but root and
  // the host's own together: the rest of kMaxNestedCalls is theirs alone.
  static constexpr size_t kMostWaitsPerUser = 4;
  static constexpr size_t kMostWaitsOfUsers = 12;
  // Whether a wait for `user`'s client may start now.
  bool roomToWait(uid_t user) const;
  // When the latest wait must end: its own limit; for another user's, no later than a wait of
  // root's under it, and soon once that one has its reply.
  Deadline endOfLatestWait() const;
  struct Client {
    Client(OwnedSocket connection, const Credentials& caller, Charge held,
           std::shared_ptr<ClientPeer> end)
        : socket(std::move(connection)),
          who(caller),
          reader(wire::Descriptors::kRefused, caller.uid),
          seat(std::move(held)),
          peer(std::move(end)) {}

    OwnedSocket socket;
    Credentials who;
    wire::FrameReader reader;
    Charge seat;     // the connection itself
    Charge request;  // a request half received
    Charge objects;  // objects on the connection, both ways
    std::shared_ptr<ClientPeer> peer;
    std::vector<Wait*> waits;  // calls to its objects waiting for replies, the latest last
    int busy = 0;              // transactions of it being served, on the stack
    bool dropped = false;      // gone, but still on the stack: erased once it is not
    bool cutOff = false;
    bool untidy = false;       // in untidy_
  };

  void serveOne(uint64_t id, uint32_t events, const Dispatch& dispatch);
  void cutOffUnwatched();
  void serve(uint64_t id, wire::Frame& request, status_t received, const Dispatch& dispatch);
  // A reply, or a release, from a client.
  bool take(Client& client, wire::Frame& frame);
  status_t sendReleases(uint64_t id, Client& client);
  // Fills in the objects of `payload` for `client`, within its user's bound.
  status_t flatten(Client& client, const Parcel& payload, Outgoing* out);
  bool roomForObjects(const Client& client) const;
  void recount(Client& client);
  void cutOff(uint64_t id, Client& client);
  void drop(uint64_t id);

  Ledger ledger_;
  Flow flow_;
  HostLimits limits_;
  uint64_t nextId_;
  Services services_;
  Pump pump_;
  std::shared_ptr<CallInbox> inbox_;
  std::unordered_map<uint64_t, Client> clients_;
  std::vector<Wait*> stack_;  // two-way calls to clients waiting on the stack, the latest last
  std::vector<uint64_t> untidy_;  // connections whose releases wait, each once
  uint64_t droppedCalls_ = 0;
};

}  // namespace ovix
