#include "host/host_clients.h"

#include <ovix/deadline.h>

#include "wire/descriptor_reaper.h"
#include "connection/remote_binder.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace ovix {

CallInbox::CallInbox() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void CallInbox::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_.get(), &one, sizeof one);
}

status_t CallInbox::call(uint64_t peer, uint32_t handle, uint32_t code, const Parcel& data,
                         Parcel* reply, uint32_t flags, int timeoutMs) {
  const bool oneWay = flags & kFlagOneWay;
  Call call;
  call.peer = peer;
  call.handle = handle;
  call.code = code;
  call.flags = flags;
  call.end = Deadline::in(timeoutMs > 0 ? timeoutMs : kDefaultClientCallMs);
  status_t status = call.data.copyFrom(data);
  if (status != kOk) return status;
  std::shared_ptr<Result> result;
  if (!oneWay) {
    try {
      result = std::make_shared<Result>();
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
    call.result = result;
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !event_.valid()) return kDeadObject;
    if (calls_.size() >= kMostWaiting) return kLimitExceeded;
    try {
      calls_.push_back(std::move(call));
    } catch (const std::bad_alloc&) {
      return kNoMemory;
    }
  }
  wake();
  if (oneWay) return kOk;
  const Deadline end = Deadline::in(timeoutMs > 0 ? timeoutMs : kDefaultClientCallMs);
  std::unique_lock lock(result->mutex);
  if (!result->done.wait_for(lock, std::chrono::milliseconds(end.limitMs()),
                             [&] { return result->finished; })) {
    return kTimedOut;  // the serving thread gives the call up by the same limit
  }
  if (reply) *reply = std::move(result->reply);
  return result->status;
}

void CallInbox::askForTidy(uint64_t peer) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    try {
      if (!untidy_.insert(peer).second) return;  // asked for already, and not yet taken
    } catch (const std::bad_alloc&) {
      return;  // sent with the connection's next call, or let go with the connection
    }
  }
  wake();
}

std::deque<CallInbox::Call> CallInbox::take(std::vector<uint64_t>* untidy) {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(event_.get(), &value, sizeof value);
  std::lock_guard lock(mutex_);
  untidy->assign(untidy_.begin(), untidy_.end());
  untidy_.clear();
  return std::exchange(calls_, {});
}

void CallInbox::close() {
  std::deque<Call> left;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left.swap(calls_);
  }
  for (Call& call : left) {
    if (!call.result) continue;
    std::lock_guard lock(call.result->mutex);
    call.result->status = kDeadObject;
    call.result->finished = true;
    call.result->done.notify_all();
  }
}

status_t ClientPeer::transact(uint32_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags, int timeoutMs) {
  if (reply) reply->clear();
  // Only the serving thread touches the connections; every other thread asks it.
  if (!inbox_->onServingThread()) {
    return inbox_->call(id_, handle, code, data, reply, flags, timeoutMs);
  }
  if (!clients_) return kDeadObject;
  return clients_->callClient(id_, handle, code, data, reply, flags, timeoutMs);
}

void ClientPeer::objectsChanged() {
  if (!inbox_->onServingThread()) return inbox_->askForTidy(id_);
  if (clients_) clients_->setUntidy(id_);
}

HostClients::HostClients(Poller& poller, HostLimits limits, uid_t self, uint64_t firstId,
                         Services services, Pump pump)
    : ledger_(self, {{Slot::kConnections, {limits.connectionsPerUser, Exempt::kPrivileged}},
                     {Slot::kBytes, {limits.bytesPerUser, Exempt::kPrivileged}},
                     {Slot::kObjects, {limits.objectsPerUser, Exempt::kPrivileged}}}),
      flow_(poller, ledger_),
      limits_(limits),
      nextId_(firstId),
      services_(std::move(services)),
      pump_(std::move(pump)),
      inbox_(std::make_shared<CallInbox>()) {
  // Where peers may pass descriptors, a user whose descriptors keep the closer threads busy is not
  // read until they are closed.
  if (peersMayPassDescriptors()) flow_.gate = roomForClosesOf;
}

HostClients::~HostClients() {
  inbox_->close();
  closeAll();
}

void HostClients::takeInbox() {
  std::vector<uint64_t> untidy;
  std::deque<CallInbox::Call> calls = inbox_->take(&untidy);
  for (uint64_t id : untidy) setUntidy(id);
  for (CallInbox::Call& call : calls) {
    Parcel reply;
    // What is left of its caller's limit; one given up already is made all the same when
    // one-way, and not at all when its caller no longer waits.
    status_t status = kTimedOut;
    if (!call.result || !call.end.passed()) {
      status = callClient(call.peer, call.handle, call.code, call.data, &reply, call.flags,
                          call.end.limitMs());
    }
    if (!call.result) continue;
    std::lock_guard lock(call.result->mutex);
    call.result->status = status;
    call.result->reply = std::move(reply);
    call.result->finished = true;
    call.result->done.notify_all();
  }
}

void HostClients::admit(OwnedSocket socket, const Credentials& who) {
  if (clients_.size() >= limits_.connections) return;
  Charge seat;
  if (ledger_.charge(&seat, who.uid, Slot::kConnections, 1) != kOk) return;
  if (peersMayPassDescriptors() && !roomForClosesOf(who.uid)) return;
  // The manager made it refuse descriptors; this end says so again for itself.
  refuseDescriptors(socket.get());
  const uint64_t id = nextId_++;
  std::shared_ptr<ClientPeer> peer;
  try {
    peer = std::make_shared<ClientPeer>(this, inbox_, id);
  } catch (const std::bad_alloc&) {
    return;
  }
  peer->objects().setOwnObjects(services_);
  if (!flow_.open(id, socket.get(), who.uid)) return;
  clients_.try_emplace(id, std::move(socket), who, std::move(seat), std::move(peer));
}

void HostClients::handle(uint64_t id, uint32_t events, const Dispatch& dispatch) {
  serveOne(id, events, dispatch);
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
      if (it->second.cutOff) {
        drop(entry.first);
      } else {
        cutOff(entry.first, it->second);
      }
    }
  }
}

void HostClients::serveOne(uint64_t id, uint32_t events, const Dispatch& dispatch) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.dropped) return;
  const Flow::Next next = flow_.onEvent(id, events);
  if (next == Flow::Next::kGone) return drop(id);
  if (next == Flow::Next::kWait || it->second.cutOff) return;
  Client& client = it->second;
  // A new transaction is read only once the last reply has been taken and the user has room.
  if (!flow_.mayRead(id, client.reader.midFrame())) return;
  wire::Frame frame;
  // The pieces of one frame are read as they come, without a turn of the loop for each; a turn
  // takes at most as many as the largest frame has, so that no client keeps the others waiting.
  constexpr size_t kMostPiecesATurn = 1 + wire::kMaxPayload / wire::kMaxInlinePayload;
  status_t status;
  size_t pieces = 0;
  do {
    status = client.reader.read(client.socket.get(), &frame, /*nonBlocking=*/true);
  } while (status == kPending && ++pieces < kMostPiecesATurn);
  if (status == kWouldBlock) status = client.reader.midFrame() ? kPending : kWouldBlock;
  if (status == kWouldBlock) return;
  if (status == kPending) {
    // Its room was taken when it began: charged to the user until the transaction is served.
    const size_t held = client.reader.bytesHeld();
    if (client.request.empty()) {
      ledger_.chargeAnyway(&client.request, client.who.uid, Slot::kBytes, held);
    } else {
      client.request.resizeAnyway(held);
    }
    return;
  }
  client.request.release();
  if (status == kOk && frame.header.kind != wire::FrameKind::kTransaction) {
    if (!take(client, frame)) cutOff(id, client);
    return;
  }
  // Too large, or no memory or descriptors to take it in: answered with that, in step still.
  const bool answerable =
      status == kOk || status == kTooLarge || status == kNoResources || status == kNoMemory;
  if (!answerable || frame.header.kind != wire::FrameKind::kTransaction) {
    return cutOff(id, client);
  }
  serve(id, frame, status, dispatch);
}

bool HostClients::take(Client& client, wire::Frame& frame) {
  if (frame.header.kind == wire::FrameKind::kRelease) {
    std::vector<sp<IBinder>> gone;  // dropped here, on the serving thread
    if (client.peer->objects().release(frame.header.handle, frame.header.code, &gone) != kOk) {
      return false;
    }
    recount(client);
    return true;
  }
  // Only the reply to the latest call waiting for one may come.
  if (frame.header.kind != wire::FrameKind::kReply || client.waits.empty()) return false;
  Wait& wait = *client.waits.back();
  if (wait.done || frame.header.handle != wait.handle || frame.header.code != wait.code) {
    return false;
  }
  wait.reply = std::move(frame);
  wait.done = true;
  wait.grace = Deadline::in(kGraceOverAnsweredMs);
  return true;
}

void HostClients::serve(uint64_t id, wire::Frame& request, status_t received,
                        const Dispatch& dispatch) {
  Client* client = &clients_.at(id);
  Outgoing reply;
  reply.header.kind = wire::FrameKind::kReply;
  reply.header.handle = request.header.handle;
  reply.header.code = request.header.code;
  status_t status = received;
  if (status == kOk && (request.header.frameFlags & wire::kCarriesObjects)) {
    status = roomForObjects(*client)
                 ? client->peer->objects().unflatten(&request.payload, client->peer)
                 : kLimitExceeded;
    recount(*client);
  }
  sp<IBinder> target;
  if (status == kOk) {
    target = client->peer->objects().exported(request.header.handle);
    if (!target) status = kDeadObject;  // no such object here (any more)
  }
  if (status == kOk) {
    // Served on this stack: a call it makes may serve this client's next frames, or drop it.
    ++client->busy;
    const Credentials caller = client->who;
    status = dispatch(target, request, caller, &reply.payload);
    target.clear();
    request.payload.clear();  // the proxies it brought go now, unless the service kept them
    client = &clients_.at(id);
    --client->busy;
    if (client->dropped) {
      if (client->busy == 0) drop(id);
      return;
    }
  }
  reply.header.status = status;
  if (request.header.flags & kFlagOneWay) return;
  if (client->cutOff) return;
  if (!reply.payload.objects().empty()) {
    // The service's own status stands unless its objects cannot go.
    Parcel payload = std::move(reply.payload);
    const status_t flattened = flatten(*client, payload, &reply);
    if (flattened != kOk) {
      reply.header.status = flattened;
      reply.payload.clear();
    }
  }
  if (reply.payload.dataSize() > wire::kMaxPayload) {
    reply.payload.clear();
    reply.header.status = kTooLarge;
  }
  if (flow_.send(id, std::move(reply)) != kOk) cutOff(id, *client);
}

bool HostClients::roomForObjects(const Client& client) const {
  return ledger_.fits(client.who.uid, Slot::kObjects, kMaxObjectsPerParcel);
}

void HostClients::recount(Client& client) {
  const ObjectTable& objects = client.peer->objects();
  const size_t count = objects.exportedCount() + objects.importedCount();
  if (client.objects.empty()) {
    if (count > 0) ledger_.chargeAnyway(&client.objects, client.who.uid, Slot::kObjects, count);
  } else {
    client.objects.resizeAnyway(count);
  }
}

status_t HostClients::flatten(Client& client, const Parcel& payload, Outgoing* out) {
  if (!roomForObjects(client)) return kLimitExceeded;
  std::vector<uint32_t> sent;
  const status_t status = client.peer->objects().flatten(payload, client.peer.get(),
                                                         &out->payload, &sent);
  if (status != kOk) return status;
  out->header.frameFlags = wire::kCarriesObjects;
  recount(client);
  return kOk;
}

status_t HostClients::callClient(uint64_t id, uint32_t handle, uint32_t code, const Parcel& data,
                                 Parcel* reply, uint32_t flags, int timeoutMs) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.dropped || it->second.cutOff) return kDeadObject;
  Client& client = it->second;
  if (data.dataSize() > wire::kMaxPayload) return kTooLarge;
  if (sendReleases(id, client) != kOk) return kDeadObject;
  const bool oneWay = flags & kFlagOneWay;
  if (!oneWay && !pump_) return kInvalidOperation;
  if (!oneWay && !roomToWait(client.who.uid)) return kLimitExceeded;
  if (oneWay && flow_.queued(id) >= kMaxQueuedCalls) {
    ++droppedCalls_;
    return kLimitExceeded;
  }
  Outgoing call;
  call.header.kind = wire::FrameKind::kTransaction;
  call.header.handle = handle;
  call.header.code = code;
  call.header.flags = flags;
  status_t status = data.objects().empty() ? call.payload.copyFrom(data)
                                           : flatten(client, data, &call);
  if (status != kOk) return status;
  if (oneWay) {
    // Within the user's quota of what it leaves untaken, as events are: past it, dropped.
    status = flow_.send(id, std::move(call), /*onlyWithinQuota=*/true);
    if (status == kLimitExceeded) ++droppedCalls_;
    if (status != kOk && status != kLimitExceeded) {
      cutOff(id, client);
      return kDeadObject;
    }
    return status;
  }
  Wait wait;
  wait.handle = handle;
  wait.code = code;
  wait.user = client.who.uid;
  wait.end = Deadline::in(timeoutMs > 0 ? timeoutMs : kDefaultClientCallMs);
  client.waits.push_back(&wait);
  ++client.busy;
  stack_.push_back(&wait);
  if (flow_.send(id, std::move(call)) != kOk) cutOff(id, client);
  // Every connection is served meanwhile, this one's call backs included, until the reply comes.
  // A wait made meanwhile is on top of this one, which cannot return before it: so it ends by
  // this one's limit, and soon once this one has its reply.
  for (;;) {
    Client& now = clients_.at(id);
    const Deadline end = endOfLatestWait();
    if (wait.done || now.dropped || now.cutOff || end.passed()) break;
    pump_(end.limitMs());
  }
  stack_.pop_back();
  Client& now = clients_.at(id);
  std::erase(now.waits, &wait);
  --now.busy;
  if (!wait.done) {
    const bool gone = now.dropped || now.cutOff;
    if (now.dropped) {
      if (now.busy == 0) drop(id);
    } else if (!now.cutOff) {
      // Its reply may still come, and could never be told from the next: it goes.
      cutOff(id, now);
    }
    return gone ? kDeadObject : kTimedOut;
  }
  status = kOk;
  if (wait.reply.header.frameFlags & wire::kCarriesObjects) {
    status = roomForObjects(now) ? now.peer->objects().unflatten(&wait.reply.payload, now.peer)
                                 : kLimitExceeded;
    recount(now);
  }
  if (now.dropped && now.busy == 0) drop(id);
  if (status != kOk) return status;
  if (reply) *reply = std::move(wait.reply.payload);
  return wait.reply.header.status;
}

bool HostClients::roomToWait(uid_t user) const {
  if (stack_.size() >= static_cast<size_t>(kMaxNestedCalls)) return false;
  if (ledger_.isPrivileged(user)) return true;
  size_t ofUser = 0;
  size_t ofUsers = 0;
  for (const Wait* wait : stack_) {
    if (wait->user == user) ++ofUser;
    if (!ledger_.isPrivileged(wait->user)) ++ofUsers;
  }
  return ofUser < kMostWaitsPerUser && ofUsers < kMostWaitsOfUsers;
}

Deadline HostClients::endOfLatestWait() const {
  // Only root's and the host's own waits are kept from being held: another user's wait on top
  // of one of theirs ends by its limit, and soon once it has its reply. Waits of other users hold
  // each other up to their own limits, and never shorten a wait on top (that would let a user
  // cut off whoever's call lands on its own).
  const Wait& latest = *stack_.back();
  Deadline end = latest.end;
  if (ledger_.isPrivileged(latest.user)) return end;
  for (size_t i = 0; i + 1 < stack_.size(); ++i) {
    const Wait& under = *stack_[i];
    if (ledger_.isPrivileged(under.user)) end = end.earliest(under.done ? under.grace : under.end);
  }
  return end;
}

status_t HostClients::sendReleases(uint64_t id, Client& client) {
  for (const auto& [handle, count] : client.peer->objects().takeReleases()) {
    Outgoing release;
    release.header.kind = wire::FrameKind::kRelease;
    release.header.handle = handle;
    release.header.code = count;
    release.answer = false;
    if (flow_.send(id, std::move(release)) != kOk) {
      cutOff(id, client);
      return kDeadObject;
    }
  }
  recount(client);
  return kOk;
}

void HostClients::setUntidy(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second.untidy) return;
  try {
    untidy_.push_back(id);
  } catch (const std::bad_alloc&) {
    return;  // sent before the connection's next call, or let go with it
  }
  it->second.untidy = true;
}

size_t HostClients::tidyObjects() {
  const std::vector<uint64_t> ids = std::exchange(untidy_, {});
  size_t visited = 0;
  for (uint64_t id : ids) {
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    it->second.untidy = false;
    if (it->second.cutOff || it->second.dropped) continue;
    ++visited;
    discard(sendReleases(id, it->second), "a client that cannot take its releases is cut off");
  }
  return visited;
}

void HostClients::cutOff(uint64_t id, Client& client) {
  // What it was sent and has not read stays counted until it has, or has gone.
  client.cutOff = true;
  if (flow_.linger(id)) drop(id);
}

void HostClients::drop(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& client = it->second;
  if (!client.dropped) {
    flow_.close(id);  // out of the epoll set before the descriptor goes
    client.dropped = true;
    client.peer->detach();
    // Our objects it held go, and whoever watches its objects is told, here and now.
    std::vector<sp<IBinder>> gone;
    std::vector<ObjectTable::Notice> notices = client.peer->objects().end(&gone);
    client.objects.release();
    for (auto& notice : notices) notice.recipient->objectDied(notice.who);
  }
  // A client whose transaction is being served further up the stack is erased once it is done.
  it = clients_.find(id);
  if (it != clients_.end() && it->second.busy == 0) clients_.erase(it);
}

void HostClients::closeAll() {
  while (!clients_.empty()) {
    const uint64_t id = clients_.begin()->first;
    drop(id);
    // Still on the stack (run() ended inside a call): it goes now all the same.
    clients_.erase(id);
  }
}

}  // namespace ovix
