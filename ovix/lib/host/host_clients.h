// A host's clients: the connections the manager handed over (client_connection.h), read and
// answered by the threads of the host's pool, with the host's lock held (Locked); the calls read
// from them wait their turn in a scheduler (scheduler.h) until a thread runs them.
//
// What clients can make a host hold is bounded per connection and per user: a connection of
// protocol version 4 may leave kMostUntaken replies untaken before its next transactions wait
// unread in the kernel (one of version 3, one); a user's connections are at most a share of the
// host's descriptors; what a user's clients leave held, half-received requests and replies not yet
// taken, at most bytesPerUser; and a user's calls run on at most its share of the pool.
// Running out of any of it costs that connection or that user, never the host.
//
// Objects travel on the connections both ways (object_table.h): a client's objects arrive as
// proxies whose calls go back over its connection, bounded per connection and, with ours that it
// holds, per user (objectsPerUser). A call to a client's object may be made from any thread: a
// one-way call is queued (at most kMaxQueuedCalls a connection not yet taken by its socket; past
// that it is dropped and counted, and the caller told kLimitExceeded); a two-way call waits for
// its reply with a limit, serving meanwhile the calls of its chain that come back to the host
// (wait_stack.h), and reading the host's connections itself when no thread of the pool does. A
// call whose client does not answer in time ends with kTimedOut: on a connection of version 4
// alone, its late reply dropped when it comes (lateReplies()); on one of version 3 the client is
// cut off, as its late reply could never be told from the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ovix/call.h>
#include <ovix/credentials.h>
#include <ovix/parcel.h>
#include <ovix/status.h>

#include "accounting/flow.h"
#include "accounting/ledger.h"
#include "connection/chain.h"
#include "host/client_connection.h"
#include "host/scheduler.h"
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
  size_t keptCallsPerUser = kMaxKeptCallsPerUser;  // calls kept to answer later
};

// One-way calls to a client's objects that may wait for its socket to take them.
inline constexpr size_t kMaxQueuedCalls = 64;
// How long a two-way call to a client's object waits when its caller set no limit.
inline constexpr int kDefaultClientCallMs = 5000;
// Replies (and calls of ours) a version 4 client connection may leave untaken before its next
// transaction waits unread in the kernel.
inline constexpr size_t kMostUntaken = 16;

// Made with std::make_shared: its connections refer to it weakly, so that a proxy of a client's
// object kept past the host finds it gone.
class HostClients : public std::enable_shared_from_this<HostClients> {
 public:
  // Runs a service for one transaction: fills the reply and returns its status.
  using Dispatch = std::function<status_t(const sp<IBinder>& target, const wire::Frame& request,
                                          const Credentials& caller, Parcel* reply)>;
  // The host's registered objects, by handle (null for none).
  using Services = std::function<sp<IBinder>(uint32_t handle)>;
  // Lets a thread that waits for a reply help the host while it waits: it reads the host's
  // connections when no thread of the pool does, or just waits to be woken (its reply came, or a
  // call of its chain). Called and returning with the lock held; at most until `end`.
  using Help = std::function<void(const Deadline& end, Waiter& waiter)>;

  // The host's lock, held while any of this is touched; a thread that takes it for a call of its
  // own (ClientConnection::transact) lets it go while it waits, through the Locked it holds.
  class Locked {
   public:
    explicit Locked(HostClients& clients);
    ~Locked();
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    std::unique_lock<std::mutex> lock_;
    std::unique_lock<std::mutex>* outer_;
  };

  // A call read from a client, its objects taken in and its target found, waiting to run.
  struct Call {
    Scheduler::Call turn;
    std::shared_ptr<ClientConnection> client;
    wire::Frame request;
    status_t received = kOk;  // kOk, or what it is answered with, not run
    sp<IBinder> target;
    Charge held;  // its bytes, charged to its sender's user until it runs
  };

  // Ids of connections start at `firstId` and are never reused. `self` is the host's own user.
  HostClients(Poller& poller, HostLimits limits, uid_t self, uint64_t firstId,
              Services services = nullptr, Scheduler::Shares shares = {});
  ~HostClients();
  HostClients(const HostClients&) = delete;
  HostClients& operator=(const HostClients&) = delete;

  std::mutex& mutex() { return mutex_; }
  void setHelp(Help help) { help_ = std::move(help); }

  // Each with the lock held.
  //
  // A connection the manager handed over for the client `who`, speaking protocol `version`:
  // served from now on, or closed at once when the host or that user is at a limit.
  void admit(OwnedSocket connection, const Credentials& who, uint8_t version = wire::kVersion3);
  bool owns(uint64_t id) const { return clients_.contains(id); }
  // Handles an event on connection `id`: reads what came. A transaction waits its turn, or is
  // given to the thread that waits in its chain; a reply goes to the call it answers. The event's
  // interest is armed again once it is handled.
  void handle(uint64_t id, uint32_t events, const Dispatch& dispatch);
  // The next call that may run now, taken out of the queue; nothing when none may.
  std::optional<Call> next();
  // Whether a call waits that could run if a thread took it.
  bool runnable();
  // Runs `call` through `dispatch` without the lock (`locked` is let go and taken again), then
  // sends its reply.
  void run(Call& call, std::unique_lock<std::mutex>& locked, const Dispatch& dispatch);
  void closeAll();
  // The closer threads have closed something: users held back for them may be read again.
  void recheck();
  // Sends what releases wait, on the connections that have any (and on no other: a turn costs
  // what waits, never a walk over every client). Returns how many connections it visited.
  size_t tidyObjects();
  // What the connections that went leave to tell and drop (death notices, our objects they held):
  // for the caller to run without the lock.
  std::vector<std::function<void()>> takeAftermath();
  // `object` takes calls at once, or one at a time.
  void setAtOnce(const void* object, bool atOnce) { scheduler_.setAtOnce(object, atOnce); }
  void setShares(Scheduler::Shares shares) { scheduler_.setShares(shares); }

  // With or without the lock: releases wait on `client`.
  void setUntidy(ClientConnection& client);
  bool untidy();
  // Told when releases begin to wait, so that a thread comes to send them.
  void setOnUntidy(std::function<void()> told) { onUntidy_ = std::move(told); }
  // Told, with the lock held, when calls may run that the thread telling will not take: an
  // object's turn let go of by a call that waits, or given back by a call of a chain.
  void setOnRunnable(std::function<void()> told) { onRunnable_ = std::move(told); }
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
  // The lock the calling thread holds through a Locked, if any.
  static std::unique_lock<std::mutex>* held();
  // Runs `body(lock)` with the host's lock: the one this thread holds already, or its own.
  template <typename Body>
  auto withLock(const Body& body) {
    std::unique_lock<std::mutex>* mine = held();
    if (mine && mine->mutex() == &mutex_ && mine->owns_lock()) return body(*mine);
    Locked locked(*this);
    return body(locked.lock());
  }

 private:
  friend class ClientConnection;

  // A call to one of `client`'s objects (see above): what is checked before its objects are
  // counted, and how it goes out and waits.
  status_t beforeCall(ClientConnection& client, uint32_t flags);
  status_t exchange(ClientConnection& client, Outgoing request, int timeoutMs, wire::Frame* reply,
                    bool* sent);
  bool roomForObjects(const ClientConnection& client) const;
  void recount(ClientConnection& client);

  void serveOne(uint64_t id, uint32_t events, const Dispatch& dispatch);
  void cutOffUnwatched();
  // A transaction read in whole: queued, answered at once, or given to its chain's thread.
  void take(const std::shared_ptr<ClientConnection>& client, wire::Frame& request,
            status_t received, const Dispatch& dispatch);
  // A reply, or a release, from a client.
  bool takeOther(ClientConnection& client, wire::Frame& frame);
  void answer(ClientConnection& client, const wire::FrameHeader& request, status_t status,
              Parcel reply);
  status_t sendReleases(ClientConnection& client);
  void cutOff(ClientConnection& client);
  void drop(uint64_t id);
  // Takes `object`'s turn for a call given to this thread, or to take back what it let go of,
  // waiting (without the lock) until it is this thread's.
  void takeTurn(const void* object, bool given, std::unique_lock<std::mutex>& locked);
  class ObjectTurn;
  // A call as it is served (kept_calls.cpp): whether it may be kept, and its answer later.
  class Served;
  class Kept;
  // Serves `call` for `caller` through `dispatch` (without the lock), in a context that may keep
  // it: `kept` says whether it was.
  status_t serveCall(Call& call, const Credentials& caller, const Dispatch& dispatch,
                     Parcel* reply, bool* kept);
  // The host goes: the calls still kept give back what they were charged.
  void orphanKept();

  std::mutex mutex_;
  Ledger ledger_;
  Flow flow_;
  Scheduler scheduler_;
  HostLimits limits_;
  uint64_t nextId_;
  uint64_t nextTicket_ = 1;
  Services services_;
  Help help_;
  std::unordered_map<uint64_t, std::shared_ptr<ClientConnection>> clients_;
  std::unordered_map<uint64_t, Call> waiting_;  // read, not yet run, by ticket
  std::unordered_set<Kept*> kept_;              // calls kept, not yet answered
  std::vector<std::function<void()>> aftermath_;
  std::mutex untidyMutex_;  // taken alone, never with the host's lock after it
  std::vector<std::weak_ptr<ClientConnection>> untidy_;  // releases wait on these, each once
  std::function<void()> onUntidy_;
  std::function<void()> onRunnable_;
  uint64_t droppedCalls_ = 0;
  uint64_t lateReplies_ = 0;
};

}  // namespace ovix
