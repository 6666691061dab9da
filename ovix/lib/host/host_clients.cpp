#include "host/host_clients.h"

#include <algorithm>

#include <ovix/deadline.h>

#include "wire/descriptor_reaper.h"

namespace ovix {
namespace {

thread_local std::unique_lock<std::mutex>* tHeld = nullptr;

}  // namespace

HostClients::Locked::Locked(HostClients& clients) : lock_(clients.mutex_), outer_(tHeld) {
  tHeld = &lock_;
}

HostClients::Locked::~Locked() {
  tHeld = outer_;
}

std::unique_lock<std::mutex>* HostClients::held() {
  return tHeld;
}

HostClients::HostClients(Poller& poller, HostLimits limits, uid_t self, uint64_t firstId,
                         Services services, Scheduler::Shares shares)
    : ledger_(self, {{Slot::kConnections, {limits.connectionsPerUser, Exempt::kPrivileged}},
                     {Slot::kBytes, {limits.bytesPerUser, Exempt::kPrivileged}},
                     {Slot::kObjects, {limits.objectsPerUser, Exempt::kPrivileged}},
                     {Slot::kKeptCalls, {limits.keptCallsPerUser, Exempt::kPrivileged}}}),
      flow_(poller, ledger_, /*oneShot=*/true),
      scheduler_(self, shares),
      limits_(limits),
      nextId_(firstId),
      services_(std::move(services)) {
  // Where peers may pass descriptors, a user whose descriptors keep the closer threads busy is not
  // read until they are closed.
  if (peersMayPassDescriptors()) flow_.gate = roomForClosesOf;
}

HostClients::~HostClients() {
  std::vector<std::function<void()>> aftermath;
  {
    std::lock_guard lock(mutex_);
    closeAll();
    waiting_.clear();
    orphanKept();
    aftermath.swap(aftermath_);
  }
  for (auto& told : aftermath) told();
}

void HostClients::admit(OwnedSocket socket, const Credentials& who, uint8_t version) {
  if (clients_.size() >= limits_.connections) return;
  Charge seat;
  if (ledger_.charge(&seat, who.uid, Slot::kConnections, 1) != kOk) return;
  if (peersMayPassDescriptors() && !roomForClosesOf(who.uid)) return;
  // The manager made it refuse descriptors; this end says so again for itself.
  refuseDescriptors(socket.get());
  const uint64_t id = nextId_++;
  if (!flow_.open(id, socket.get(), who.uid)) return;
  flow_.setVersion(id, version);
  if (version >= wire::kVersion4) flow_.setMostUntaken(id, kMostUntaken);
  try {
    auto client = std::make_shared<ClientConnection>(weak_from_this(), id, std::move(socket), who,
                                                     std::move(seat), version);
    client->objects().setOwnObjects(services_);
    clients_.emplace(id, std::move(client));
  } catch (const std::bad_alloc&) {
    flow_.close(id);  // the socket it was made with closes with it
  }
}

void HostClients::handle(uint64_t id, uint32_t events, const Dispatch& dispatch) {
  serveOne(id, events, dispatch);
  flow_.rearm(id);  // armed again, for whichever thread comes next
  cutOffUnwatched();
}

void HostClients::recheck() {
  flow_.recheck();
  cutOffUnwatched();
}

void HostClients::cutOffUnwatched() {
  // A client whose events could not be changed would wait for good: it goes, as a client that
  // broke the protocol does (and at once when it was cut off already).
  for (auto failed = flow_.takeFailed(); !failed.empty(); failed = flow_.takeFailed()) {
    for (const auto& entry : failed) {
      auto it = clients_.find(entry.first);
      if (it == clients_.end()) continue;
      if (it->second->cutOff_) {
        drop(entry.first);
      } else {
        cutOff(*it->second);
      }
    }
  }
}

void HostClients::serveOne(uint64_t id, uint32_t events, const Dispatch& dispatch) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  // Held here while it is read: handling what came may drop it from the map.
  const std::shared_ptr<ClientConnection> client = it->second;
  const Flow::Next next = flow_.onEvent(id, events);
  if (next == Flow::Next::kGone) return drop(id);
  if (next == Flow::Next::kWait || client->cutOff_) return;
  // A new transaction is read only while the client's untaken replies are within its bound and
  // its user has room.
  if (!flow_.mayRead(id, client->reader_.midFrame())) return;
  wire::Frame frame;
  // The pieces of one frame are read as they come, without a turn of the loop for each; a turn
  // takes at most as many as the largest frame has, so that no client keeps the others waiting.
  constexpr size_t kMostPiecesATurn = 1 + wire::kMaxPayload / wire::kMaxInlinePayload;
  status_t status;
  size_t pieces = 0;
  do {
    status = client->reader_.read(client->socket_.get(), &frame, /*nonBlocking=*/true);
  } while (status == kPending && ++pieces < kMostPiecesATurn);
  if (status == kWouldBlock) status = client->reader_.midFrame() ? kPending : kWouldBlock;
  if (status == kWouldBlock) return;
  if (status == kPending) {
    // Its room was taken when it began: charged to the user until the transaction is served.
    const size_t held = client->reader_.bytesHeld();
    if (client->request_.empty()) {
      ledger_.chargeAnyway(&client->request_, client->who_.uid, Slot::kBytes, held);
    } else {
      client->request_.resizeAnyway(held);
    }
    return;
  }
  client->request_.release();
  // A host connection carries the version its ends chose; a frame of another breaks it.
  if (status == kOk && frame.header.version != client->version_) return cutOff(*client);
  if (status == kOk && frame.header.kind != wire::FrameKind::kTransaction) {
    if (!takeOther(*client, frame)) cutOff(*client);
    return;
  }
  // Too large, or no memory or descriptors to take it in: answered with that, in step still.
  const bool answerable =
      status == kOk || status == kTooLarge || status == kNoResources || status == kNoMemory;
  if (!answerable || frame.header.kind != wire::FrameKind::kTransaction) return cutOff(*client);
  take(client, frame, status, dispatch);
}

void HostClients::take(const std::shared_ptr<ClientConnection>& client, wire::Frame& request,
                       status_t received, const Dispatch& dispatch) {
  // In flight from now until it is answered (or, one-way, has run): within the client's bound.
  flow_.beginRequest(client->id());
  Call call;
  call.client = client;
  call.received = received;
  if (received == kOk) call.received = client->prepare(request, &call.target);
  call.request = std::move(request);
  if (call.received != kOk) {
    // Not to be run: answered at once, in its turn with the connection's other frames.
    if (!(call.request.header.flags & kFlagOneWay)) {
      answer(*client, call.request.header, call.received, Parcel());
    }
    flow_.endRequest(client->id());
    return;
  }
  // Read whole, it waits to run holding its buffer: charged to its sender's user until then, so
  // that a user whose calls cannot run yet (its share busy, its object busy, or past the bound of
  // a connection read for a reply) stops being read once past its bytes, as for half a request.
  // What it holds is its buffer, as large as a message may be whatever the call carries.
  ledger_.chargeAnyway(&call.held, client->who_.uid, Slot::kBytes,
                       sizeof(Call) + call.request.payload.capacity());
  // A call of a chain a thread of this host waits in is that thread's to serve, when it comes from
  // root, the host's own user, or the user whose call that thread serves: another user's waits its
  // turn within its share, so that a peer that learnt root's chain by taking part in it can never
  // hold root's waiting thread past root's limit. Any other token names nothing here. A call with
  // none, on a connection a thread waits on for a reply, is a call back from inside that thread's
  // call (as a client of version 3 makes it): its to serve, on the same terms. Anything else waits
  // its turn.
  const uint64_t token = call.request.header.chain;
  const uid_t sender = client->who_.uid;
  const auto mayGive = [&](uid_t waitsFor) {
    return ledger_.isPrivileged(sender) || sender == waitsFor;
  };
  if (token != 0 || !client->waits_.empty()) {
    auto given = std::make_shared<Call>(std::move(call));
    auto serve = [self = shared_from_this(), given, dispatch] {
      Locked locked(*self);
      self->run(*given, locked.lock(), dispatch);
    };
    if (token != 0 && Waiter::give(token, serve, mayGive)) return;
    if (token == 0 && !client->waits_.empty() && mayGive(client->waits_.back()->caller)) {
      client->waits_.back()->waiter->give(std::move(serve));
      return;
    }
    call = std::move(*given);
  }
  call.turn = {nextTicket_++, client->id(), call.target.get(), client->who_.uid,
               (call.request.header.flags & kFlagOneWay) != 0};
  scheduler_.add(call.turn);
  waiting_.emplace(call.turn.ticket, std::move(call));
}

std::optional<HostClients::Call> HostClients::next() {
  for (;;) {
    const std::optional<Scheduler::Call> turn = scheduler_.next();
    if (!turn) return std::nullopt;
    auto it = waiting_.find(turn->ticket);
    if (it != waiting_.end()) {
      Call call = std::move(it->second);
      waiting_.erase(it);
      return call;
    }
    scheduler_.done(*turn);  // its connection went meanwhile
  }
}

bool HostClients::runnable() {
  return scheduler_.mayRunSome();
}

namespace {

// The objects whose turn this thread holds now, in the calls on its stack: a call of one of their
// chains given to it runs there and then, as in a host of one thread.
thread_local std::vector<const void*> tTurns;

}  // namespace

// An object's turn as the thread serving a call of it holds it: let go of while the call waits
// for a reply, taken back before it goes on.
class HostClients::ObjectTurn : public Holding {
 public:
  ObjectTurn(HostClients& clients, const void* object) : clients_(clients), object_(object) {}
  void letGo() override {
    std::erase(tTurns, object_);
    clients_.withLock([&](std::unique_lock<std::mutex>&) {
      clients_.scheduler_.leave(object_);
      if (clients_.onRunnable_) clients_.onRunnable_();
    });
  }
  void takeBack() override {
    clients_.withLock(
        [&](std::unique_lock<std::mutex>& lock) { clients_.takeTurn(object_, false, lock); });
    tTurns.push_back(object_);
  }

 private:
  HostClients& clients_;
  const void* object_;
};

void HostClients::takeTurn(const void* object, bool given, std::unique_lock<std::mutex>& locked) {
  Scheduler::Turn turn{&Waiter::mine(), false, given};
  if (scheduler_.enter(object, &turn)) return;
  while (!turn.granted) {
    locked.unlock();
    turn.waiter->wait(Deadline());
    locked.lock();
  }
}

void HostClients::run(Call& call, std::unique_lock<std::mutex>& locked, const Dispatch& dispatch) {
  const Credentials caller = call.client->who_;
  const void* object = call.target.get();
  // A call of a chain given to this thread takes its object's turn, unless a call of this thread
  // holds it already.
  const bool given = call.turn.ticket == 0;
  if (!call.held.empty()) {
    call.held.release();
    flow_.released(caller.uid);
  }
  const bool reentered = given && std::find(tTurns.begin(), tTurns.end(), object) != tTurns.end();
  if (given && !reentered) takeTurn(object, true, locked);
  Parcel reply;
  status_t status;
  bool kept = false;  // to be answered later, by the service
  locked.unlock();
  {
    ObjectTurn turn(*this, object);
    const Holding::Scope holding(reentered ? nullptr : &turn);
    if (!reentered) tTurns.push_back(object);
    status = serveCall(call, caller, dispatch, &reply, &kept);
    call.target.clear();
    if (!reentered) std::erase(tTurns, object);
  }
  locked.lock();
  if (!given) {
    scheduler_.done(call.turn);
  } else if (!reentered) {
    scheduler_.leave(object);
    if (onRunnable_) onRunnable_();
  }
  ClientConnection& client = *call.client;
  if (!kept && !client.dropped_ && !client.cutOff_ && !(call.request.header.flags & kFlagOneWay)) {
    answer(client, call.request.header, status, std::move(reply));
  }
  flow_.endRequest(client.id());
}

void HostClients::answer(ClientConnection& client, const wire::FrameHeader& request,
                         status_t status, Parcel reply) {
  if (flow_.send(client.id(), client.answer(request, status, std::move(reply))) != kOk) {
    cutOff(client);
  }
}

bool HostClients::takeOther(ClientConnection& client, wire::Frame& frame) {
  if (frame.header.kind == wire::FrameKind::kRelease) {
    return client.takeRelease(frame.header) == kOk;
  }
  if (frame.header.kind != wire::FrameKind::kReply) return false;
  // In version 4 a reply names its call; in version 3 only the latest call waiting may be
  // answered.
  Wait* wait = nullptr;
  if (client.version_ >= wire::kVersion4) {
    for (Wait* waiting : client.waits_) {
      if (waiting->id == frame.header.id) wait = waiting;
    }
    if (!wait && client.givenUp_.contains(frame.header.id)) {
      client.givenUp_.remove(frame.header.id);
      ++lateReplies_;  // a call given up: dropped
      return true;
    }
  } else if (!client.waits_.empty()) {
    wait = client.waits_.back();
  }
  if (!wait || wait->done || frame.header.handle != wait->handle ||
      frame.header.code != wait->code) {
    return false;
  }
  WaitStack::answer(*wait, std::move(frame));
  return true;
}

void HostClients::cutOff(ClientConnection& client) {
  // What it was sent and has not read stays counted until it has, or has gone.
  client.cutOff_ = true;
  client.gone_ = true;
  if (flow_.linger(client.id())) drop(client.id());
}

void HostClients::drop(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  const std::shared_ptr<ClientConnection> client = std::move(it->second);
  clients_.erase(it);
  flow_.close(id);  // out of the epoll set before the descriptor goes
  client->dropped_ = true;
  client->gone_ = true;
  client->socket_ = OwnedSocket();
  client->reader_ = wire::FrameReader();
  // What it was charged goes with it, whoever still holds it.
  client->seat_.release();
  client->request_.release();
  client->objectsCharge_.release();
  // Its calls that had not run go; the threads that wait for its replies are woken.
  for (uint64_t ticket : scheduler_.forget(id)) waiting_.erase(ticket);
  flow_.released(client->who_.uid);
  for (Wait* wait : client->waits_) wait->waiter->wake();
  // Death notices and our objects it held are let go of by whoever holds the lock next, once it
  // has let go of it: either may run code of any kind.
  aftermath_.push_back([client] { client->end(); });
}

void HostClients::closeAll() {
  while (!clients_.empty()) drop(clients_.begin()->first);
}

std::vector<std::function<void()>> HostClients::takeAftermath() {
  return std::exchange(aftermath_, {});
}

}  // namespace ovix
