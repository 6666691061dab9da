#include "host_clients.h"

#include "descriptor_reaper.h"

namespace ovix {
HostClients::HostClients(Poller& poller, HostLimits limits, uid_t self, uint64_t firstId)
    : ledger_(self, {{Slot::kConnections, {limits.connectionsPerUser, Exempt::kPrivileged}},
                     {Slot::kBytes, {limits.bytesPerUser, Exempt::kPrivileged}}}),
      flow_(poller, ledger_),
      limits_(limits),
      nextId_(firstId) {
  // Where peers may pass descriptors, a user whose descriptors keep the closer threads busy is not
  // read until they are closed.
  if (peersMayPassDescriptors()) flow_.gate = roomForClosesOf;
}

void HostClients::admit(OwnedSocket socket, const Credentials& who) {
  if (clients_.size() >= limits_.connections) return;
  Charge seat;
  if (ledger_.charge(&seat, who.uid, Slot::kConnections, 1) != kOk) return;
  if (peersMayPassDescriptors() && !roomForClosesOf(who.uid)) return;
  // The manager made it refuse descriptors; this end says so again for itself.
  refuseDescriptors(socket.get());
  const uint64_t id = nextId_++;
  if (!flow_.open(id, socket.get(), who.uid)) return;
  clients_.try_emplace(id, std::move(socket), who, std::move(seat));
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
  if (it == clients_.end()) return;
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
  // Too large, or no memory or descriptors to take it in: answered with that, in step still.
  const bool answerable =
      status == kOk || status == kTooLarge || status == kNoResources || status == kNoMemory;
  if (!answerable || frame.header.kind != wire::FrameKind::kTransaction) {
    return cutOff(id, client);
  }
  serve(id, frame, status, dispatch);
}

void HostClients::serve(uint64_t id, wire::Frame& request, status_t received,
                        const Dispatch& dispatch) {
  Client& client = clients_.at(id);
  Outgoing reply;
  reply.header.kind = wire::FrameKind::kReply;
  reply.header.handle = request.header.handle;
  reply.header.code = request.header.code;
  reply.header.status = received == kOk ? dispatch(request, client.who, &reply.payload) : received;
  if (request.header.flags & kFlagOneWay) return;
  if (reply.payload.dataSize() > wire::kMaxPayload) {
    reply.payload.clear();
    reply.header.status = kTooLarge;
  }
  if (flow_.send(id, std::move(reply)) != kOk) cutOff(id, client);
}

void HostClients::cutOff(uint64_t id, Client& client) {
  // What it was sent and has not read stays counted until it has, or has gone.
  client.cutOff = true;
  if (flow_.linger(id)) drop(id);
}

void HostClients::drop(uint64_t id) {
  flow_.close(id);  // out of the epoll set before the descriptor goes
  clients_.erase(id);
}

void HostClients::closeAll() {
  while (!clients_.empty()) drop(clients_.begin()->first);
}

}  // namespace ovix
