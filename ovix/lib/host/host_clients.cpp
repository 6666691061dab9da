#include "host/host_clients.h"

#include <ovix/deadline.h>

#include "wire/descriptor_reaper.h"

namespace ovix {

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
      inbox_(std::make_shared<CallInbox>()),
      waits_(ledger_) {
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
      auto it = clients_.find(call.peer);
      const std::shared_ptr<ClientConnection> client =
          it == clients_.end() ? nullptr : it->second;
      status = client ? client->transact(call.handle, call.code, call.data, &reply, call.flags,
                                         call.end.limitMs())
                      : kDeadObject;
    }
    if (!call.result) continue;
    std::lock_guard lock(call.result->mutex);
    call.result->status = status;
    call.result->reply = std::move(reply);
    call.result->finished = true;
    call.result->done.notify_all();
  }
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
  std::shared_ptr<ClientConnection> client;
  try {
    client = std::make_shared<ClientConnection>(weak_from_this(), inbox_, id, std::move(socket),
                                                who, std::move(seat), version);
    client->objects().setOwnObjects(services_);
    clients_.emplace(id, client);
  } catch (const std::bad_alloc&) {
    flow_.close(id);  // the socket it was made with closes with it
  }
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
  // Held here while it is served: a call made meanwhile may drop it from the map.
  const std::shared_ptr<ClientConnection> client = it->second;
  const Flow::Next next = flow_.onEvent(id, events);
  if (next == Flow::Next::kGone) return drop(id);
  if (next == Flow::Next::kWait || client->cutOff_) return;
  // A new transaction is read only once the last reply has been taken and the user has room.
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
    if (!take(*client, frame)) cutOff(*client);
    return;
  }
  // Too large, or no memory or descriptors to take it in: answered with that, in step still.
  const bool answerable =
      status == kOk || status == kTooLarge || status == kNoResources || status == kNoMemory;
  if (!answerable || frame.header.kind != wire::FrameKind::kTransaction) return cutOff(*client);
  serve(*client, frame, status, dispatch);
}

bool HostClients::take(ClientConnection& client, wire::Frame& frame) {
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

void HostClients::serve(ClientConnection& client, wire::Frame& request, status_t received,
                        const Dispatch& dispatch) {
  // Served on this stack: a call it makes may serve this client's next frames, or drop it.
  const Credentials caller = client.who_;
  Parcel reply;
  const status_t status = client.serve(
      request, received,
      [&](const sp<IBinder>& target, const wire::Frame& call, Parcel* out) {
        return dispatch(target, call, caller, out);
      },
      &reply);
  if (client.dropped_ || (request.header.flags & kFlagOneWay) || client.cutOff_) return;
  if (flow_.send(client.id(), client.answer(request.header, status, std::move(reply))) != kOk) {
    cutOff(client);
  }
}

bool HostClients::roomForObjects(const ClientConnection& client) const {
  return ledger_.fits(client.who_.uid, Slot::kObjects, kMaxObjectsPerParcel);
}

void HostClients::recount(ClientConnection& client) {
  if (client.dropped_) return;  // charged nothing any more, whatever it still holds
  const ObjectTable& objects = client.objects();
  const size_t count = objects.exportedCount() + objects.importedCount();
  if (client.objectsCharge_.empty()) {
    if (count > 0) {
      ledger_.chargeAnyway(&client.objectsCharge_, client.who_.uid, Slot::kObjects, count);
    }
  } else {
    client.objectsCharge_.resizeAnyway(count);
  }
}

status_t HostClients::beforeCall(ClientConnection& client, uint32_t flags) {
  if (client.dropped_ || client.cutOff_) return kDeadObject;
  if (sendReleases(client) != kOk) return kDeadObject;
  const bool oneWay = flags & kFlagOneWay;
  if (!oneWay && !pump_) return kInvalidOperation;
  if (!oneWay && !waits_.roomFor(client.who_.uid)) return kLimitExceeded;
  if (oneWay && flow_.queued(client.id()) >= kMaxQueuedCalls) {
    ++droppedCalls_;
    return kLimitExceeded;
  }
  return kOk;
}

status_t HostClients::exchange(ClientConnection& client, Outgoing request, int timeoutMs,
                               wire::Frame* reply, bool* sent) {
  const uint64_t id = client.id();
  if (client.version_ >= wire::kVersion4) {
    if (client.nextCallId_ == 0) client.nextCallId_ = 1;  // 0 answers nothing
    request.header.id = client.nextCallId_++;
  }
  if (request.header.flags & kFlagOneWay) {
    // Within the user's quota of what it leaves untaken, as events are: past it, dropped.
    const status_t status = flow_.send(id, std::move(request), /*onlyWithinQuota=*/true);
    *sent = status == kOk;
    if (status == kLimitExceeded) ++droppedCalls_;
    if (status != kOk && status != kLimitExceeded) {
      cutOff(client);
      return kDeadObject;
    }
    return status;
  }
  Wait wait;
  wait.id = request.header.id;
  wait.handle = request.header.handle;
  wait.code = request.header.code;
  wait.user = client.who_.uid;
  wait.end = Deadline::in(timeoutMs > 0 ? timeoutMs : kDefaultClientCallMs);
  client.waits_.push_back(&wait);
  waits_.push(&wait);
  *sent = true;
  if (flow_.send(id, std::move(request)) != kOk) cutOff(client);
  // Every connection is served meanwhile, this one's call backs included, until the reply comes.
  // A wait made meanwhile is on top of this one, which cannot return before it: so it ends by
  // this one's limit, and soon once this one has its reply.
  for (;;) {
    const Deadline end = waits_.endOfLatest();
    if (wait.done || client.dropped_ || client.cutOff_ || end.passed()) break;
    pump_(end.limitMs());
  }
  waits_.pop();
  std::erase(client.waits_, &wait);
  if (!wait.done) {
    const bool gone = client.dropped_ || client.cutOff_;
    if (gone) return kDeadObject;
    // Its reply may still come: in version 4 it is told from the next by its id, and dropped;
    // in version 3 it could never be, and the client goes.
    if (client.version_ >= wire::kVersion4) {
      client.givenUp_.add(wait.id);
    } else {
      cutOff(client);
    }
    return kTimedOut;
  }
  *reply = std::move(wait.reply);
  return kOk;
}

status_t HostClients::sendReleases(ClientConnection& client) {
  for (Outgoing& release : client.releaseFrames()) {
    if (flow_.send(client.id(), std::move(release)) != kOk) {
      cutOff(client);
      return kDeadObject;
    }
  }
  recount(client);
  return kOk;
}

void HostClients::setUntidy(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second->untidy_) return;
  try {
    untidy_.push_back(id);
  } catch (const std::bad_alloc&) {
    return;  // sent before the connection's next call, or let go with it
  }
  it->second->untidy_ = true;
}

size_t HostClients::tidyObjects() {
  const std::vector<uint64_t> ids = std::exchange(untidy_, {});
  size_t visited = 0;
  for (uint64_t id : ids) {
    auto it = clients_.find(id);
    if (it == clients_.end()) continue;
    const std::shared_ptr<ClientConnection> client = it->second;
    client->untidy_ = false;
    if (client->cutOff_) continue;
    ++visited;
    discard(sendReleases(*client), "a client that cannot take its releases is cut off");
  }
  return visited;
}

void HostClients::cutOff(ClientConnection& client) {
  // What it was sent and has not read stays counted until it has, or has gone.
  client.cutOff_ = true;
  if (flow_.linger(client.id())) drop(client.id());
}

void HostClients::drop(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  const std::shared_ptr<ClientConnection> client = std::move(it->second);
  clients_.erase(it);
  flow_.close(id);  // out of the epoll set before the descriptor goes
  client->dropped_ = true;
  client->socket_ = OwnedSocket();
  client->reader_ = wire::FrameReader();
  // What it was charged goes with it, whoever still holds it.
  client->seat_.release();
  client->request_.release();
  client->objectsCharge_.release();
  client->end();
}

void HostClients::closeAll() {
  while (!clients_.empty()) drop(clients_.begin()->first);
}

}  // namespace ovix
